import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

// The desktop program embeds exactly three files (the document, one script, one style sheet) and serves them
// from its own origin, so everything else (fonts included) is inlined and all references stay relative.
// A build of the C++ tree names its own cache folder: Vite keeps its lock on running builds there, and the
// builds of several presets, each into its own folder, run side by side.
export default defineConfig({
  base: './',
  cacheDir: process.env.HALVARO_PAGE_CACHE_DIR || 'node_modules/.vite',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: () => true,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/main-[hash].js',
        chunkFileNames: 'assets/main-[hash].js',
        assetFileNames: 'assets/main-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    restoreMocks: true,
  },
});
