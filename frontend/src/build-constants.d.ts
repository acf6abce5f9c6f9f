// Values the front-end build writes in (vite.config.ts).
/** The program's version as the build compiles it in. */
declare const __APP_VERSION__: string;
/** The product's web site from app-config.json; empty when this build names none. */
declare const __WEBSITE__: string;
/** The host the updater asks; empty when this build has none. */
declare const __VORSALINE_UPDATE_HOST__: string;
/** The release notes' Markdown files by file name, from the notes folder the build reads. */
declare module "virtual:release-notes" {
  const files: Record<string, string>;
  export default files;
}
