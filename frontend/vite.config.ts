// Build and unit-test configuration of the web user interface.
import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The service's content-security policy admits no inline script, so nothing may be inlined as a data: module.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2020",
  },
  server: {
    proxy: {
      "/api": "http://127.0.0.1:8790",
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
