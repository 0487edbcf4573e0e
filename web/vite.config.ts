import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

const underVitest = Boolean((globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.VITEST);

// The shell serves the built files from its own scheme, so every asset URL
// is relative; the development server answers on the port the shell expects.
export default defineConfig({
  base: "./",
  plugins: [svelte()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
    // no inline scripts or data-URL modules: the page's policy forbids them
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The licences module is built even before a view imports it, under a fixed name.
    rollupOptions: {
      input: { index: "index.html", "third-party-licenses": "src/lib/licenses/third-party-licenses.js" },
      output: { entryFileNames: (c) => (c.name === "third-party-licenses" ? "assets/[name].js" : "assets/[name]-[hash].js") },
      preserveEntrySignatures: "strict",
    },
  },
  // component tests mount Svelte's browser build in jsdom
  resolve: underVitest ? { conditions: ["browser"] } : undefined,
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts"],
    setupFiles: ["src/lib/testing/setup.ts"],
    // whole windows with terminal widgets in jsdom: slow on a loaded machine, never stuck
    testTimeout: 30_000,
  },
});
