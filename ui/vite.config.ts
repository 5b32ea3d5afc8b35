import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // The shell embeds dist/ and serves it under a strict content security policy: no inline scripts.
    modulePreload: { polyfill: false },
    target: "es2022",
    rolldownOptions: {
      output: {
        // The entry holds the frame and its views; one preloaded shared chunk holds the back-end
        // client, stores, texts and settings with the libraries they use; the record schemas sit
        // in their own chunk; the browser-mode fake and the diagnostics load on demand only.
        codeSplitting: {
          includeDependenciesRecursively: false,
          groups: [
            { name: "mock", test: /\/src\/backend\/mock\//, priority: 40 },
            { name: "diagCompare", test: /\/src\/backend\/diagnostics\.ts$/, priority: 40 },
            { name: "containers", test: /\/src\/ipc\/records\.ts$|\/node_modules\/zod\//, priority: 30 },
            {
              name: "ComparePage",
              test: /\/src\/(backend|stores|i18n|settings|bridge|ipc)\/[^/]+\.ts$|\/node_modules\/(react|scheduler|zustand|motion|motion-dom|motion-utils|framer-motion|lucide-react|use-sync-external-store)\/|vite\/preload-helper/,
              priority: 20,
            },
          ],
        },
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
