// The dialog that shows one release note. Only the page's own images are drawn, and only web and
// mail addresses become links, which open outside the window.
import type { ComponentChildren } from "preact";
import { invoke } from "../lib/bridge.ts";
import { useTranslation } from "../lib/i18n.ts";
import { readMarkdown, type Block, type Inline } from "../lib/markdown.ts";
import type { ReleaseNote } from "../lib/releaseNotes.ts";
import { Dialog } from "./widgets/Dialog.tsx";
import "./releaseNote.css";

export function safeLink(href: string): string | null {
  try {
    const url = new URL(href);
    return ["http:", "https:", "mailto:"].includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

export function safeImage(src: string): boolean {
  return src.startsWith("/release-notes/") && !src.includes("\\") && !src.includes("..");
}

function open(url: string) {
  invoke("shell:open_url", { url }).catch((error) => console.error("Failed to open release note link:", error));
}

function inlines(nodes: Inline[]): ComponentChildren {
  return nodes.map((n, i) => {
    switch (n.kind) {
      case "text":
        return n.text;
      case "strong":
        return <strong key={i}>{inlines(n.children)}</strong>;
      case "em":
        return <em key={i}>{inlines(n.children)}</em>;
      case "code":
        return <code key={i}>{n.text}</code>;
      case "break":
        return <br key={i} />;
      case "image":
        return safeImage(n.src) ? <img key={i} src={n.src} alt={n.alt} loading="lazy" decoding="async" /> : null;
      case "link": {
        const url = safeLink(n.href);
        if (!url) return <span key={i}>{inlines(n.children)}</span>;
        return (
          <a key={i} href={url} onClick={(e) => {
            e.preventDefault();
            open(url);
          }}>{inlines(n.children)}</a>
        );
      }
    }
  });
}

function blocks(nodes: Block[]): ComponentChildren {
  return nodes.map((b, i) => {
    switch (b.kind) {
      case "heading": {
        const Tag = (["h3", "h3", "h4"] as const)[b.level - 1];
        return <Tag key={i} data-level={b.level}>{inlines(b.children)}</Tag>;
      }
      case "paragraph":
        return <p key={i}>{inlines(b.children)}</p>;
      case "rule":
        return <hr key={i} />;
      case "quote":
        return <blockquote key={i}>{blocks(b.children)}</blockquote>;
      case "code":
        return <pre key={i}>{b.language ? <code class={`language-${b.language}`}>{b.text}</code> : b.text}</pre>;
      case "list": {
        const items = b.items.map((item, j) => <li key={j}>{blocks(item)}</li>);
        return b.ordered ? <ol key={i}>{items}</ol> : <ul key={i}>{items}</ul>;
      }
    }
  });
}

export function ReleaseNoteDialog({ note, open: shown, onDismiss }: { note: ReleaseNote | null; open: boolean; onDismiss: () => void }) {
  const { t } = useTranslation();
  if (!note) return null;
  return (
    <Dialog open={shown} title={t("whatsNew.title", { version: note.version })} closeLabel={t("common.close")} onOpenChange={onDismiss}>
      <div class="release-note">{blocks(readMarkdown(note.markdown))}</div>
    </Dialog>
  );
}
