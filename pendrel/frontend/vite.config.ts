import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The build is embedded in the binary and served on pendrel://app/: relative asset paths,
// no source maps, one output folder given by the build (PENDREL_FRONTEND_OUT).
export default defineConfig({
  plugins: [preact()],
  base: './',
  build: {
    outDir: process.env.PENDREL_FRONTEND_OUT || 'dist',
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'jsdom',
    environmentOptions: { jsdom: { pretendToBeVisual: true } },
    setupFiles: ['src/test-setup.ts'],
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
