// The console is served by ostreld: pages under /ui/, compiled files under /assets/. The build writes
// to the folder given with --outDir (the CMake build puts it in the build tree).
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    assetsDir: 'assets',
    emptyOutDir: true,
    // The API viewer and the graph layout are loaded only on their screens.
    chunkSizeWarningLimit: 2000,
    reportCompressedSize: false,
  },
});
