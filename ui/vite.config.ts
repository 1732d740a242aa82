import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The native host serves exactly what lands in dist/: the page, one script, one style sheet and
// the eight font files. No chunk splitting, no inlined assets, no preload helper module.
export default defineConfig({
  plugins: [preact()],
  build: {
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
});
