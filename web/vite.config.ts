import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { uiManifest } from './ui-manifest';

const root = fileURLToPath(new URL('.', import.meta.url));
const repoRoot = fileURLToPath(new URL('..', import.meta.url));

export default defineConfig({
  root,
  base: '/',
  plugins: [react(), uiManifest({ root: repoRoot, ui: 'mail-dashboard' })],
  resolve: {
    alias: {
      '@mail-dashboard': fileURLToPath(new URL('../mail-dashboard/src', import.meta.url)),
      '@mail-ui': fileURLToPath(new URL('../mail-ui/src', import.meta.url)),
      '@shared/constants': fileURLToPath(new URL('../shared/constants/src', import.meta.url)),
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Everything the page needs is embedded; no inline data URLs, no module preload polyfill.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
