// Tables for the Files section's progress line, proposed names and missing-tools line.
const tools = (ffmpeg, yt_dlp) => () => ({ ok: true, value: { ffmpeg, yt_dlp } });
const progress = (stage, done, total) => ({ stage, done, total, title: "", text: "", segments: [] });

export const progressCases = [
  { payload: progress("fetching", 0, 0), line: "Fetching the audio." },
  { payload: progress("reading", 0, 0), line: "Reading the audio." },
  { payload: progress("transcribing", 0, 0), line: "Transcribing part 1 of 1." },
  { payload: progress("transcribing", 3, 3), line: "Transcribing part 3 of 3." },
  { payload: progress("done", 1, 4), line: "Transcribing part 2 of 4." },
];

export const proposedNameCases = [
  { title: "talk.v2.m4a", name: "talk.v2.txt" },
  { title: "", name: "transcript.txt" },
  { title: "No extension", name: "No extension.txt" },
  { title: ".hidden", name: ".hidden.txt" },
];

export const missingToolsCases = [
  { what: "both found", tools: tools("/usr/bin/ffmpeg", "/usr/bin/yt-dlp"), line: null },
  { what: "only ffmpeg missing", tools: tools(null, "/usr/bin/yt-dlp"), line: "This needs ffmpeg. On Debian or Ubuntu: sudo apt install ffmpeg" },
  { what: "both missing", tools: tools(null, null), line: "This needs yt-dlp + ffmpeg. On Debian or Ubuntu: sudo apt install yt-dlp ffmpeg" },
  { what: "the core cannot say", tools: () => ({ ok: false, error: "boom" }), line: "This needs yt-dlp + ffmpeg. On Debian or Ubuntu: sudo apt install yt-dlp ffmpeg" },
];
