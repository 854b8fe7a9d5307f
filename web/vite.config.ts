import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The host serves the pages under /v2/ (page, /v2/assets/, /v2/images/, the
// manifest); the build folder is given by the build system.
export default defineConfig({
  base: '/v2/',
  plugins: [vue()],
  build: {
    outDir: process.env.QM_WEB_OUT ?? 'dist/v2',
    emptyOutDir: true,
    assetsDir: 'assets',
    // No inline data: URLs for scripts; small images may still be inlined.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2020',
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
})
