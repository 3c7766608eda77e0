import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './web/vite.config.ts';

export default mergeConfig(
  viteConfig,
  defineConfig({
    root: '.',
    test: {
      environment: 'jsdom',
      include: ['web/src/**/*.test.{ts,tsx}', 'mail-dashboard/src/**/*.test.{ts,tsx}', 'mail-ui/src/**/*.test.{ts,tsx}', 'shared/constants/src/**/*.test.{ts,tsx}', 'tools/sandbox/**/*.test.{ts,js,mjs}'],
      setupFiles: ['./web/src/test-setup.ts'],
      // Tests share the machine with other builds; typing tests need more than the default 5 s then.
      testTimeout: 15_000,
    },
  }),
);
