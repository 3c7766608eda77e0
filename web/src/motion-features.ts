// The animation library's features, loaded on demand by the root's LazyMotion so the first paint
// does not wait for them. The sidebar's reorder list drags its items and animates their layout,
// so this is the full set (drag and layout on top of the animations and gestures).
export { domMax as default } from 'framer-motion';
