// The page side of the channel to the application shell (WebKitGTK script messages).
//
// Page to shell: window.webkit.messageHandlers.vorsaline.postMessage(text), where text is the JSON
//   {"id": n, "cmd": name, "args": {...}}. `id` is a positive integer unique within the page;
//   `cmd` is a core command's snake_case name or a shell facility "shell:<name>"; `args` is
//   always an object.
// Shell to page, answer: window.__vorsalineReply({"id": n, "ok": true, "value": v}) or
//   {"id": n, "ok": false, "error": e}, exactly once per id. `e` is the refusal as the core or the
//   shell gave it (a text for core commands).
// Shell to page, event: window.__vorsalineEvent({"event": name, "payload": p}); the shell delivers
//   only the events granted to this window.
// The shell sets window.__vorsalineWindowLabel (a user script run at document start) to the
// window's label: "main", "recording_overlay" or "recording_details".

import { noteRefusal } from "./availability.ts";

type Reply = { id: number; ok: true; value: unknown } | { id: number; ok: false; error: unknown };
type EventMessage = { event: string; payload: unknown };

export type Event<T> = { event: string; id: number; payload: T };
export type EventHandler<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vorsaline?: { postMessage(message: string): void } } };
    __vorsalineReply?: (reply: Reply) => void;
    __vorsalineEvent?: (message: EventMessage) => void;
    __vorsalineWindowLabel?: string;
  }
}

const pending = new Map<number, { resolve(value: unknown): void; reject(reason: unknown): void }>();
let nextCallId = 1;

type Subscription = { id: number; event: string; handler: EventHandler<unknown>; once: boolean };
const subscriptions = new Map<number, Subscription>();
let nextSubscriptionId = 1;

window.__vorsalineReply = (reply: Reply) => {
  const call = pending.get(reply.id);
  if (!call) {
    console.error(`Failed to match a reply to a call: no call ${reply.id} is waiting`);
    return;
  }
  pending.delete(reply.id);
  if (reply.ok) call.resolve(reply.value);
  else {
    noteRefusal(reply.error);
    call.reject(reply.error);
  }
};

window.__vorsalineEvent = (message: EventMessage) => {
  for (const sub of [...subscriptions.values()]) {
    if (sub.event !== message.event) continue;
    // A once-subscription ends before its handler runs, so a handler that throws or emits
    // cannot see the same subscription fire twice.
    if (sub.once) subscriptions.delete(sub.id);
    try {
      sub.handler({ event: message.event, id: sub.id, payload: message.payload });
    } catch (error) {
      console.error(`Failed to handle the event ${message.event}:`, error);
    }
  }
};

/** Sends one call to the shell. Rejects with the refusal unchanged, or with an Error when the
 *  call cannot leave the page. */
export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const channel = window.webkit?.messageHandlers?.vorsaline;
  if (!channel) return Promise.reject(new Error("The shell's message channel is missing"));
  const id = nextCallId++;
  let text: string;
  try {
    text = JSON.stringify({ id, cmd, args });
  } catch (error) {
    return Promise.reject(error instanceof Error ? error : new Error(String(error)));
  }
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(text);
    } catch (error) {
      pending.delete(id);
      reject(error instanceof Error ? error : new Error(String(error)));
    }
  });
}

function subscribe<T>(event: string, handler: EventHandler<T>, once: boolean): UnlistenFn {
  const id = nextSubscriptionId++;
  subscriptions.set(id, { id, event, handler: handler as EventHandler<unknown>, once });
  return () => {
    subscriptions.delete(id);
  };
}

/** Listens to an event from any source; answers the function that ends the subscription. */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return subscribe(event, handler, false);
}

/** Like listen, but the subscription ends itself before its handler first runs. */
export async function once<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return subscribe(event, handler, true);
}

/** Sends an event to every window, or to the window of `target` when given. */
export async function emit(event: string, payload?: unknown, target?: string): Promise<void> {
  await invoke("shell:emit", target === undefined ? { event, payload } : { event, payload, target });
}

export type WindowLabel = "main" | "recording_overlay" | "recording_details";

/** This window's handle: its label, and listen, once and emit addressed to it. */
export type WindowHandle = {
  label: WindowLabel;
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  once<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
};

export function currentWindow(): WindowHandle {
  const label = window.__vorsalineWindowLabel as WindowLabel | undefined;
  if (label !== "main" && label !== "recording_overlay" && label !== "recording_details")
    throw new Error("The shell did not name this window");
  // The shell hands a page only the events addressed to its own window or to all windows, so a
  // window's own subscription is the page's subscription.
  return { label, listen, once, emit: (event, payload) => emit(event, payload, label) };
}

/** A typed event: listen, once and emit under one name; called with a window handle first, it
 *  uses that window's own listen, once and emit. */
export type TypedEvent<T> = {
  listen(handler: EventHandler<T>): Promise<UnlistenFn>;
  once(handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
} & ((handle: WindowHandle) => {
  listen(handler: EventHandler<T>): Promise<UnlistenFn>;
  once(handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
});

export function typedEvent<T>(name: string): TypedEvent<T> {
  const scoped = (handle: WindowHandle) => ({
    listen: (handler: EventHandler<T>) => handle.listen<T>(name, handler),
    once: (handler: EventHandler<T>) => handle.once<T>(name, handler),
    emit: (payload: T) => handle.emit(name, payload),
  });
  return Object.assign(scoped, {
    listen: (handler: EventHandler<T>) => listen<T>(name, handler),
    once: (handler: EventHandler<T>) => once<T>(name, handler),
    emit: (payload: T) => emit(name, payload),
  });
}
