import { defineConfig } from "vite";

// The gateway serves dist/ at "/"; everything the page loads comes from there.
export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    chunkSizeWarningLimit: 1000,
  },
});
