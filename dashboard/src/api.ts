// Access to the management API: the optional token and feeds that come back
// on their own after the server went away.

// The API's token, when the server has one: asked for once and kept for the
// browser tab's session (sessionStorage: gone when the tab closes, never
// shared with other tabs or sent anywhere but to this server), so that a
// reload does not ask again.
const tokenKey = "halvec.token";
let token = sessionStorage.getItem(tokenKey) ?? "";
let asking: Promise<boolean> | null = null;

function askToken(): Promise<boolean> {
  if (asking) return asking;
  const form = document.getElementById("tokenForm") as HTMLFormElement;
  const input = document.getElementById("tokenInput") as HTMLInputElement;
  asking = new Promise<boolean>((resolve) => {
    form.hidden = false;
    input.value = "";
    input.focus();
    form.onsubmit = (ev) => {
      ev.preventDefault();
      token = input.value;
      sessionStorage.setItem(tokenKey, token);
      form.hidden = true;
      asking = null;
      resolve(true);
    };
  });
  return asking;
}

export function hasToken(): boolean {
  return token !== "";
}

export function withToken(path: string): string {
  return token ? path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token) : path;
}

// fetch with the token; on a 401 the token is asked for and the request repeated.
export async function api(path: string, init: RequestInit = {}): Promise<Response> {
  for (;;) {
    const headers = new Headers(init.headers);
    if (token) headers.set("Authorization", "Bearer " + token);
    const r = await fetch(path, { ...init, headers });
    if (r.status !== 401) return r;
    await askToken();
  }
}

export async function apiText(path: string): Promise<string> {
  return (await api(path)).text();
}

export interface FeedHandlers {
  message(data: string): void;
  state?(open: boolean): void;
}

// A server-sent-event feed that reopens itself. EventSource retries by itself
// only after some failures; a server restart may also close it for good, so
// every error closes it and a new one is opened after a short pause.
export class Feed {
  private source: EventSource | null = null;
  private timer = 0;
  private closed = false;

  constructor(
    private path: string,
    private h: FeedHandlers,
  ) {
    void this.open();
  }

  private async open() {
    if (this.closed) return;
    try {
      // A feed answered 401 gives EventSource no status to look at: ask
      // through fetch first, which raises the token form when the page has
      // no token or one the server no longer takes.
      await api("/api/config", { method: "HEAD" });
    } catch {
      this.retry();
      return;
    }
    if (this.closed) return;
    const s = new EventSource(withToken(this.path));
    this.source = s;
    s.onopen = () => this.h.state?.(true);
    // The log feed sends its headers only with its first line: a message
    // also shows that the feed is open.
    s.onmessage = (ev) => {
      this.h.state?.(true);
      this.h.message(ev.data);
    };
    s.onerror = () => {
      s.close();
      if (this.source === s) this.source = null;
      this.h.state?.(false);
      this.retry();
    };
  }

  private retry() {
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.open(), 1000);
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    this.source?.close();
    this.source = null;
  }
}

// A sign for this page's players, made by the server: "" when its players
// need none (no sign check, or a server that makes no signs). A sign is good
// for an hour; one is kept for a few minutes, so that a player that starts
// again (a publisher reconnecting) has its address at once.
const signKeep = 5 * 60 * 1000;
let sign: { value: Promise<string>; at: number } | null = null;

export function playerSign(): Promise<string> {
  const now = Date.now();
  if (!sign || now - sign.at > signKeep) sign = { value: fetchSign(), at: now };
  return sign.value;
}

async function fetchSign(): Promise<string> {
  try {
    const r = await api("/api/sign", { cache: "no-store", redirect: "manual" });
    const text = r.status === 200 ? (await r.text()).trim() : "";
    return /^[0-9a-fA-F]+$/.test(text) ? text : "";
  } catch {
    sign = null; // the server is away: ask again next time
    return "";
  }
}
