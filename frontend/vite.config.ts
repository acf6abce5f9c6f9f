import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

const root = import.meta.dirname;
const config = JSON.parse(readFileSync(resolve(root, "app-config.json"), "utf8"));
// The program's version as the build compiles it in; a bare vite build takes the package's.
const version = process.env.VORSALINE_VERSION || JSON.parse(readFileSync(resolve(root, "package.json"), "utf8")).version;

// Both pages carry the same policy as a meta tag that the shell also sends as a header, so a page
// opened outside the shell is held to it too.
function contentSecurityPolicy(): Plugin {
  return {
    name: "vorsaline-csp",
    transformIndexHtml: () => [
      { tag: "meta", attrs: { "http-equiv": "Content-Security-Policy", content: config.content_security_policy }, injectTo: "head-prepend" },
    ],
  };
}

export default defineConfig({
  root,
  base: "/",
  plugins: [contentSecurityPolicy()],
  // The program's version, web site and update host as the native build sets them.
  define: {
    __APP_VERSION__: JSON.stringify(version),
    __WEBSITE__: JSON.stringify(config.website ?? ""),
    __VORSALINE_UPDATE_HOST__: JSON.stringify(process.env.VORSALINE_UPDATE_HOST ?? ""),
  },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: process.env.VORSALINE_FRONTEND_OUT ?? resolve(root, "dist"),
    emptyOutDir: true,
    // The preload polyfill is an inline script, which the policy forbids.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: { main: resolve(root, "index.html"), overlay: resolve(root, "src/overlay/index.html") },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        codeSplitting: { groups: [{ name: "webview", test: /node_modules|src\/lib\/|src\/generated\// }] },
      },
    },
  },
});
