// The console is served by ostreld: pages under /ui/, compiled files under /assets/. The build writes
// to the folder given with --outDir (the CMake build puts it in the build tree).
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  // `npx vite` serves the sources with live reloading and asks a running ostreld (the bundled
  // configuration's console gateway, or OSTREL_CONSOLE) for the console configuration.
  server: {
    proxy: {
      '/api/v2/config': process.env.OSTREL_CONSOLE || 'http://127.0.0.1:8080',
      '/api/v1/authorizers': process.env.OSTREL_CONSOLE || 'http://127.0.0.1:8080',
    },
  },
  build: {
    assetsDir: 'assets',
    emptyOutDir: true,
    // The API viewer and the graph layout are loaded only on their screens.
    chunkSizeWarningLimit: 2000,
    reportCompressedSize: false,
  },
});
