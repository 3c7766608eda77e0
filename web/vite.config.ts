import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root,
  base: '/',
  plugins: [react()],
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
  },
});
