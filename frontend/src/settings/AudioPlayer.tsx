// The player of one recording. The media element refuses the recordings scheme, so the first
// press of play fetches the recording by its file name and plays it from memory; the memory is
// released when the player goes. All players of the page are one group: starting one pauses the
// one that played before.
import { useEffect, useRef, useState } from "preact/hooks";
import { useTranslation } from "../lib/i18n.ts";
import config from "../../app-config.json";

const recordingsBase = `${config.recordings_scheme}://localhost/`;

let playingNow: HTMLAudioElement | null = null;

/** Seconds as m:ss; 0:00 for a value that is not finite. */
export function clock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** How much of the bar is filled, in percent. */
export function playedShare(position: number, total: number): number {
  if (!(total > 0)) return 0;
  if (total - position <= 0.1) return 100;
  return Math.min(100, Math.max(0, (position / total) * 100));
}

export function AudioPlayer({ fileName, durationMs }: { fileName: string; durationMs?: number | null }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement | null>(null);
  const source = useRef<string | null>(null);
  const frame = useRef(0);
  const [playing, setPlaying] = useState(false);
  const [loading, setLoading] = useState(false);
  const [total, setTotal] = useState((durationMs ?? 0) / 1000);
  const [position, setPosition] = useState(0);
  const [dragging, setDragging] = useState(false);
  const draggingNow = useRef(false);
  draggingNow.current = dragging;

  const gone = useRef(false);
  useEffect(() => () => {
    gone.current = true;
    cancelAnimationFrame(frame.current);
    const a = audio.current;
    if (a) {
      a.pause();
      if (playingNow === a) playingNow = null;
    }
    if (source.current) URL.revokeObjectURL(source.current);
  }, []);

  const follow = () => {
    const a = audio.current;
    if (!a) return;
    if (!draggingNow.current) setPosition(a.currentTime);
    if (!a.paused) frame.current = requestAnimationFrame(follow);
  };

  const element = (url: string) => {
    const a = new Audio(url);
    a.addEventListener("loadedmetadata", () => Number.isFinite(a.duration) && setTotal(a.duration));
    a.addEventListener("play", () => {
      if (playingNow && playingNow !== a) playingNow.pause();
      playingNow = a;
      setPlaying(true);
      frame.current = requestAnimationFrame(follow);
    });
    a.addEventListener("pause", () => {
      setPlaying(false);
      cancelAnimationFrame(frame.current);
    });
    a.addEventListener("ended", () => {
      setPlaying(false);
      setPosition(Number.isFinite(a.duration) ? a.duration : a.currentTime);
    });
    return a;
  };

  const press = async () => {
    if (audio.current) {
      if (playing) audio.current.pause();
      else void audio.current.play().catch((error) => console.error("Failed to play the recording:", error));
      return;
    }
    setLoading(true);
    try {
      const answer = await fetch(recordingsBase + fileName);
      if (!answer.ok) throw new Error(`the recording answered ${answer.status}`);
      const blob = await answer.blob();
      // A player that went while its recording was on the way neither plays nor keeps it.
      if (gone.current) return;
      source.current = URL.createObjectURL(blob);
      audio.current = element(source.current);
      await audio.current.play();
    } catch (error) {
      console.error("Failed to load the recording:", error);
    } finally {
      setLoading(false);
    }
  };

  const seek = (to: number) => {
    setPosition(to);
    if (audio.current) audio.current.currentTime = to;
  };
  const release = () => {
    if (!draggingNow.current) return;
    setDragging(false);
    draggingNow.current = false;
    seek(position);
  };
  useEffect(() => {
    if (!dragging) return;
    const up = () => release();
    window.addEventListener("pointerup", up);
    return () => window.removeEventListener("pointerup", up);
  }, [dragging, position]);

  const filled = playedShare(position, total);
  return (
    <div class="audio-player" data-playing={playing ? "" : undefined}>
      <button type="button" class="audio-play" aria-label={playing ? t("history.player.pause") : t("history.player.play")}
        disabled={loading} onClick={() => void press()}>
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="currentColor">
          {playing ? <path d="M4.5 3h2.5v10H4.5zM9 3h2.5v10H9z" /> : <path d="M5 3.2v9.6L12.8 8z" />}
        </svg>
      </button>
      {total > 0 && <span class="audio-time" data-part="position">{clock(position)}</span>}
      <input type="range" class="audio-seek" min={0} max={total > 0 ? total : 0} step={0.01} value={position}
        aria-label={t("history.player.seek")} style={{ "--played": `${filled}%` }}
        onPointerDown={() => setDragging(true)}
        onInput={(e) => {
          const to = Number((e.currentTarget as HTMLInputElement).value);
          if (draggingNow.current) setPosition(to);
          else seek(to);
        }} />
      {total > 0 && <span class="audio-time" data-part="total">{clock(total)}</span>}
    </div>
  );
}
