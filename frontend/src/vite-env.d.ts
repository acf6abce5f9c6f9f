/// <reference types="vite/client" />

// The program's version as the build sets it.
declare const __VORSALINE_VERSION__: string;
// The host the updater asks, when this build has one.
declare const __VORSALINE_UPDATE_HOST__: string;
