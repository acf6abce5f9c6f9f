// Values the front-end build writes in (vite.config.ts).
/** The program's version as the build compiles it in. */
declare const __APP_VERSION__: string;
/** The product's web site from app-config.json; empty when this build names none. */
declare const __WEBSITE__: string;
