// The animation library's features, loaded on demand by LazyMotion so the first paint does not
// wait for them.
export { domAnimation as default } from 'framer-motion';
