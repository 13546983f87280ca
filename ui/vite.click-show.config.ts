import { defineConfig } from "vite";

// The click-show overlay's script, built after the pages into the same dist/ as one classic
// script with no imports (dist/click-show-renderer.js): the program runs it in the overlay's
// blank page, where no module can be loaded.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: false,
    target: "es2022",
    lib: {
      entry: "src/click-show/main.ts",
      formats: ["iife"],
      name: "briskoClickShow",
      fileName: () => "click-show-renderer.js",
    },
  },
});
