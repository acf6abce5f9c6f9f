// A small Markdown reader for the release notes: paragraphs, headings, lists, block quotes, rules,
// code and the usual inline marks, as a tree the page draws with its own elements. Raw HTML is
// dropped before reading (a script or style element with its content), so no markup of a note
// ever reaches the page as markup.
export type Inline =
  | { kind: "text"; text: string }
  | { kind: "strong" | "em"; children: Inline[] }
  | { kind: "code"; text: string }
  | { kind: "link"; href: string; children: Inline[] }
  | { kind: "image"; src: string; alt: string }
  | { kind: "break" };

export type Block =
  | { kind: "heading"; level: 1 | 2 | 3; children: Inline[] }
  | { kind: "paragraph"; children: Inline[] }
  | { kind: "list"; ordered: boolean; items: Block[][] }
  | { kind: "quote"; children: Block[] }
  | { kind: "rule" }
  | { kind: "code"; language: string | null; text: string };

export function stripHtml(markdown: string): string {
  return markdown
    .replace(/<!--[\s\S]*?(-->|$)/g, "")
    .replace(/<(script|style|iframe|object|template|textarea|title)\b[\s\S]*?(<\/\1\s*>|$)/gi, "")
    .replace(/<\/?[A-Za-z][^>]*>/g, "");
}

const fence = /^\s{0,3}(```|~~~)\s*([\w+-]*)/;
const heading = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const rule = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const listItem = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const quote = /^\s{0,3}>\s?(.*)$/;

const startsBlock = (line: string) => fence.test(line) || heading.test(line) || rule.test(line) || listItem.test(line) || quote.test(line);

function readBlocks(lines: string[]): Block[] {
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === "") {
      i++;
      continue;
    }
    const open = fence.exec(line);
    if (open) {
      const body: string[] = [];
      for (i++; i < lines.length && !lines[i].trimStart().startsWith(open[1]); i++) body.push(lines[i]);
      i++;
      blocks.push({ kind: "code", language: open[2] || null, text: body.join("\n") });
      continue;
    }
    const h = heading.exec(line);
    if (h) {
      i++;
      // Deeper headings are not drawn, nor their words.
      if (h[1].length <= 3) blocks.push({ kind: "heading", level: h[1].length as 1 | 2 | 3, children: readInline(h[2]) });
      continue;
    }
    if (rule.test(line)) {
      i++;
      blocks.push({ kind: "rule" });
      continue;
    }
    if (quote.test(line)) {
      const body: string[] = [];
      for (; i < lines.length && lines[i].trim() !== ""; i++) body.push(quote.exec(lines[i])?.[1] ?? lines[i]);
      blocks.push({ kind: "quote", children: readBlocks(body) });
      continue;
    }
    const item = listItem.exec(line);
    if (item) {
      const ordered = /\d/.test(item[2]);
      const indent = item[1].length;
      const items: Block[][] = [];
      while (i < lines.length) {
        const m = listItem.exec(lines[i]);
        if (!m || m[1].length !== indent || /\d/.test(m[2]) !== ordered) break;
        const body = [m[3]];
        for (i++; i < lines.length; i++) {
          const next = lines[i];
          const nested = listItem.exec(next);
          if (next.trim() === "") {
            if (i + 1 < lines.length && /^\s{2,}\S/.test(lines[i + 1]) && (lines[i + 1].length - lines[i + 1].trimStart().length) > indent) {
              body.push("");
              continue;
            }
            break;
          }
          if (nested && nested[1].length <= indent) break;
          if (!nested && !/^\s/.test(next) && startsBlock(next)) break;
          body.push(next.slice(Math.min(indent + 2, next.length - next.trimStart().length)));
        }
        items.push(readBlocks(body));
        while (i < lines.length && lines[i].trim() === "" && listItem.exec(lines[i + 1] ?? "")?.[1].length === indent) i++;
      }
      blocks.push({ kind: "list", ordered, items });
      continue;
    }
    const body: string[] = [];
    for (; i < lines.length && lines[i].trim() !== "" && (body.length === 0 || !startsBlock(lines[i])); i++) body.push(lines[i]);
    blocks.push({ kind: "paragraph", children: readInline(body.join("\n")) });
  }
  return blocks;
}

function pushText(out: Inline[], text: string) {
  if (!text) return;
  const last = out[out.length - 1];
  if (last?.kind === "text") last.text += text;
  else out.push({ kind: "text", text });
}

// The closing bracket of the one opened at `from`, with brackets nested inside.
function closing(text: string, from: number): number {
  let depth = 0;
  for (let i = from; i < text.length; i++) {
    if (text[i] === "\\") i++;
    else if (text[i] === "[") depth++;
    else if (text[i] === "]" && --depth === 0) return i;
  }
  return -1;
}

// The "(address)" or "(address "title")" right after a link's label, starting at `from`: the
// address in angle brackets, or bare with its parentheses balanced (as in "Foo_(bar)"), never
// with blanks or angle brackets in it. Null when no target stands there.
function linkTarget(text: string, from: number): { href: string; end: number } | null {
  if (text[from] !== "(") return null;
  let i = from + 1;
  while (text[i] === " ") i++;
  let href: string;
  const angled = /^<([^\s<>]*)>/.exec(text.slice(i));
  if (angled) {
    href = angled[1];
    i += angled[0].length;
  } else {
    const start = i;
    let depth = 0;
    for (; i < text.length && !/[\s<>]/.test(text[i]); i++) {
      if (text[i] === "(") depth++;
      else if (text[i] === ")") {
        if (depth === 0) break;
        depth--;
      }
    }
    if (depth > 0) return null;
    href = text.slice(start, i);
  }
  const close = /^(?:\s+"[^"]*")?\s*\)/.exec(text.slice(i));
  return close ? { href, end: i + close[0].length } : null;
}

export function readInline(text: string): Inline[] {
  const out: Inline[] = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const rest = text.slice(i);
    if (c === "\\" && text[i + 1] === "\n") {
      out.push({ kind: "break" });
      i += 2;
      continue;
    }
    if (c === "\\" && i + 1 < text.length && /[!-/:-@[-`{-~]/.test(text[i + 1])) {
      pushText(out, text[i + 1]);
      i += 2;
      continue;
    }
    if (c === "\n") {
      const before = out[out.length - 1];
      if (before?.kind === "text" && / {2,}$/.test(before.text)) {
        before.text = before.text.replace(/ +$/, "");
        out.push({ kind: "break" });
      } else pushText(out, " ");
      i++;
      continue;
    }
    if (c === "`") {
      const ticks = /^`+/.exec(rest)![0];
      const end = text.indexOf(ticks, i + ticks.length);
      if (end !== -1) {
        out.push({ kind: "code", text: text.slice(i + ticks.length, end).replace(/\n/g, " ").trim() });
        i = end + ticks.length;
        continue;
      }
    }
    if (c === "!" && text[i + 1] === "[" || c === "[") {
      const at = c === "!" ? i + 1 : i;
      const end = closing(text, at);
      const target = end === -1 ? null : linkTarget(text, end + 1);
      if (target) {
        const label = text.slice(at + 1, end);
        if (c === "!") out.push({ kind: "image", src: target.href, alt: label });
        else out.push({ kind: "link", href: target.href, children: readInline(label) });
        i = target.end;
        continue;
      }
    }
    if (c === "*" || c === "_") {
      const strong = rest.startsWith(c + c);
      const mark = strong ? c + c : c;
      const end = text.indexOf(mark, i + mark.length);
      if (end > i + mark.length && !/\s/.test(text[i + mark.length]) && !/\s/.test(text[end - 1])) {
        out.push({ kind: strong ? "strong" : "em", children: readInline(text.slice(i + mark.length, end)) });
        i = end + mark.length;
        continue;
      }
    }
    pushText(out, c);
    i++;
  }
  return out;
}

/** The blocks of a note. */
export function readMarkdown(markdown: string): Block[] {
  return readBlocks(stripHtml(markdown).replace(/\r\n?/g, "\n").split("\n"));
}
