import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";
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

// The release notes: the Markdown files of the notes folder (VORSALINE_RELEASE_NOTES, else
// release-notes/) as the module "virtual:release-notes", and the pictures of each note, in the
// folder named by its version, copied into the built assets under /release-notes/<version>/.
function releaseNotes(): Plugin {
  const folder = resolve(process.env.VORSALINE_RELEASE_NOTES || resolve(root, "release-notes"));
  const id = "virtual:release-notes";
  const entries = () => (existsSync(folder) ? readdirSync(folder, { withFileTypes: true }) : []);
  return {
    name: "vorsaline-release-notes",
    resolveId: (source) => (source === id ? `\0${id}` : null),
    load(loaded) {
      if (loaded !== `\0${id}`) return null;
      const files: Record<string, string> = {};
      for (const e of entries()) {
        if (!e.isFile() || !e.name.endsWith(".md")) continue;
        this.addWatchFile(join(folder, e.name));
        files[e.name] = readFileSync(join(folder, e.name), "utf8");
      }
      return `export default ${JSON.stringify(files)};`;
    },
    generateBundle() {
      for (const note of entries()) {
        if (!note.isDirectory() || !/^\d+\.\d+\.\d+$/.test(note.name)) continue;
        for (const file of readdirSync(join(folder, note.name), { recursive: true, withFileTypes: true })) {
          if (!file.isFile()) continue;
          const path = join(file.parentPath, file.name);
          this.emitFile({ type: "asset", fileName: `release-notes/${relative(folder, path)}`, source: readFileSync(path) });
        }
      }
    },
  };
}

export default defineConfig({
  root,
  base: "/",
  plugins: [contentSecurityPolicy(), releaseNotes()],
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
