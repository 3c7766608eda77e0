import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import { oneAriaCopy } from './one-aria-copy.ts';
import { uiManifest } from './ui-manifest.ts';

const root = fileURLToPath(new URL('.', import.meta.url));
const repoRoot = fileURLToPath(new URL('..', import.meta.url));
const nodeModules = fileURLToPath(new URL('../node_modules', import.meta.url));

export default defineConfig({
  root,
  base: '/',
  plugins: [oneAriaCopy(nodeModules), react(), tailwindcss(), uiManifest({ root: repoRoot, ui: 'mail-dashboard' })],
  resolve: {
    // One copy of each of these packages (the project's own version): the HeroUI components pin
    // slightly different versions of the accessibility layer and the theme its own class merger,
    // which would put two or three copies into the bundle, each with its own global state
    // (pointer modality, focus-visible, scroll lock). One copy of the state package also keeps its
    // feature flags (shadow DOM support) the same for every component.
    dedupe: [
      'react-stately',
      '@react-aria/focus',
      '@react-aria/i18n',
      '@react-aria/interactions',
      '@react-aria/label',
      '@react-aria/overlays',
      '@react-aria/selection',
      '@react-aria/utils',
      '@react-stately/overlays',
      'tailwind-merge',
    ],
    alias: {
      '@mail-dashboard': fileURLToPath(new URL('../mail-dashboard/src', import.meta.url)),
      '@mail-ui': fileURLToPath(new URL('../mail-ui/src', import.meta.url)),
      '@shared/constants': fileURLToPath(new URL('../shared/constants/src', import.meta.url)),
      // HeroUI's components fetch the animation features on demand too; they get the page's set,
      // so all of them arrive in one chunk.
      '@heroui/dom-animation': fileURLToPath(new URL('./src/motion-features.ts', import.meta.url)),
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Everything the page needs is embedded; no inline data URLs, no module preload polyfill.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // HeroUI's theme keeps every component's style variants in one module of unmarked `tv(...)`
    // calls; marking them pure lets the bundle keep only the variants the views import.
    rolldownOptions: { treeshake: { manualPureFunctions: ['tv'] } },
  },
});
