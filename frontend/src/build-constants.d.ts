// Values the front-end build writes in (vite.config.ts).
/** The program's version as the build compiles it in. */
declare const __APP_VERSION__: string;
/** The product's web site from app-config.json; empty when this build names none. */
declare const __WEBSITE__: string;
/** The host the updater asks; empty when this build has none. */
declare const __VORSALINE_UPDATE_HOST__: string;
