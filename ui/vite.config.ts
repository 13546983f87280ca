import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Assets are served from the root of the program's own origin, so every path is absolute ("/").
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The web view is a recent WebKitGTK; no legacy output is needed.
    target: "es2022",
    assetsInlineLimit: 0,
  },
  test: {
    environment: "node",
    include: ["test/**/*.test.ts", "test/**/*.test.tsx"],
  },
});
