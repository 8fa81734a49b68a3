// The in-page player: mpegts.js feeding a <video> through Media Source
// Extensions, over WebSocket-FLV or HTTP-FLV; or hls.js in low-latency mode
// (Safari's own player where hls.js has no Media Source) over HLS.
import Hls from "hls.js";
import mpegts from "mpegts.js";
import { bitrateText } from "./summary";

// A loader of a player already destroyed may still see its request end (the
// aborted fetch's read, the closed WebSocket); with nobody left to tell,
// mpegts.js throws its RuntimeException from that callback, and the page would
// report an uncaught error for a player that is gone. A live player's errors
// come through its ERROR event instead, so these are only ever leftovers.
function isLeftoverLoaderError(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "RuntimeException";
}
window.addEventListener("unhandledrejection", (ev) => {
  if (isLeftoverLoaderError(ev.reason)) ev.preventDefault();
});
window.addEventListener("error", (ev) => {
  if (isLeftoverLoaderError(ev.error)) ev.preventDefault();
});

export class Watcher {
  private player: mpegts.Player | null = null;
  private hls: Hls | null = null;
  private timer = 0;
  private retry = 0;
  // Counts the starts, so that a start still waiting for its address when a
  // newer one came (or the player was stopped) gives up.
  private generation = 0;

  // live: whether the stream is on the server now. A player is opened only
  // then, so that waiting for a stream costs no failing requests.
  constructor(
    private video: HTMLVideoElement,
    private show: {
      delay: HTMLElement;
      bitrate: HTMLElement;
      frames: HTMLElement;
      error: HTMLElement;
    },
    private live: () => boolean,
  ) {
    mpegts.LoggingControl.applyConfig({ enableVerbose: false, enableDebug: false, enableInfo: false });
  }

  // source gives the address to play, asked again at every (re)start: an
  // address with a sign in it is good for an hour only.
  // The player it replaces plays on until the address is there: one destroyed
  // early would leave its media buffers to finish on their own, and mpegts.js
  // fails in their callbacks.
  start(source: () => Promise<string>, kind: "flv" | "hls" = "flv") {
    if (!this.live()) {
      this.stop();
      this.show.error.textContent = "waiting for the stream…";
      this.retry = window.setTimeout(() => this.start(source, kind), 1000);
      return;
    }
    const generation = ++this.generation;
    void source().then((url) => {
      if (generation !== this.generation) return;
      this.stop();
      this.open(url, source, kind);
    });
  }

  private open(url: string, source: () => Promise<string>, kind: "flv" | "hls") {
    if (kind === "hls") {
      this.startHls(url, source);
      return;
    }
    if (!mpegts.isSupported()) {
      this.show.error.textContent = "this browser cannot play FLV (no Media Source Extensions)";
      return;
    }
    const player = mpegts.createPlayer(
      { type: "flv", isLive: true, url },
      {
        enableWorker: false,
        lazyLoad: false,
        liveBufferLatencyChasing: true,
        liveBufferLatencyMaxLatency: 3,
        liveBufferLatencyMinRemain: 0.5,
      },
    );
    this.player = player;
    this.show.error.textContent = "";
    // A stream that ended may come back (a publisher reconnecting): try
    // again shortly, once it is there.
    const again = () => {
      clearTimeout(this.retry);
      this.retry = window.setTimeout(() => {
        if (this.player === player) this.start(source);
      }, 2000);
    };
    player.on(mpegts.Events.ERROR, (type: string, detail: string) => {
      this.show.error.textContent = "player: " + type + " " + detail + ", retrying…";
      again();
    });
    player.on(mpegts.Events.LOADING_COMPLETE, () => {
      this.show.error.textContent = "the stream ended, retrying…";
      again();
    });
    player.on(mpegts.Events.STATISTICS_INFO, (info: { speed?: number }) => {
      // speed: kilobytes per second received over the last second.
      if (typeof info.speed === "number") this.show.bitrate.textContent = bitrateText(info.speed * 8192);
    });
    player.attachMediaElement(this.video);
    player.load();
    const started = player.play() as Promise<void> | undefined;
    started?.catch(() => {
      /* autoplay refused: the controls can start it */
    });
    this.timer = window.setInterval(() => this.tick(), 500);
  }

  private startHls(url: string, source: () => Promise<string>) {
    this.show.error.textContent = "";
    const v = this.video;
    if (!Hls.isSupported()) {
      if (!v.canPlayType("application/vnd.apple.mpegurl")) {
        this.show.error.textContent = "this browser cannot play HLS (no Media Source Extensions)";
        return;
      }
      v.src = url;
    } else {
      // A little faster while behind the target, so that a late start catches up.
      const hls = new Hls({ lowLatencyMode: true, maxLiveSyncPlaybackRate: 1.5 });
      this.hls = hls;
      hls.on(Hls.Events.ERROR, (_ev, data) => {
        if (!data.fatal) return;
        this.show.error.textContent = "player: " + data.type + " " + data.details + ", retrying…";
        clearTimeout(this.retry);
        this.retry = window.setTimeout(() => {
          if (this.hls === hls) this.start(source, "hls");
        }, 2000);
      });
      hls.on(Hls.Events.FRAG_LOADED, (_ev, data) => {
        const s = data.frag.stats;
        const ms = s.loading.end - s.loading.start;
        if (ms > 0 && data.frag.duration > 0)
          this.show.bitrate.textContent = bitrateText((s.total * 8) / data.frag.duration);
      });
      hls.loadSource(url);
      hls.attachMedia(v);
    }
    (v.play() as Promise<void> | undefined)?.catch(() => {
      /* autoplay refused: the controls can start it */
    });
    this.timer = window.setInterval(() => this.tick(), 500);
  }

  private tick() {
    const v = this.video;
    if (this.hls && this.hls.latency > 0) {
      this.show.delay.textContent = this.hls.latency.toFixed(2) + " s";
    } else if (v.buffered.length > 0) {
      const end = v.buffered.end(v.buffered.length - 1);
      this.show.delay.textContent = Math.max(0, end - v.currentTime).toFixed(2) + " s";
    }
    const q = v.getVideoPlaybackQuality?.();
    if (q)
      this.show.frames.textContent = q.totalVideoFrames + " decoded, " + q.droppedVideoFrames + " dropped";
  }

  stop() {
    this.generation++;
    clearInterval(this.timer);
    clearTimeout(this.retry);
    if (this.hls) {
      this.hls.destroy();
      this.hls = null;
    }
    // mpegts.js first: it removes its media buffers only while their
    // MediaSource is open, and clearing the element's address closes it; a
    // buffer left behind then calls into the destroyed player.
    if (this.player) {
      this.player.pause();
      this.player.unload();
      this.player.detachMediaElement();
      this.player.destroy();
      this.player = null;
    }
    if (this.video.getAttribute("src")) {
      this.video.removeAttribute("src");
      this.video.load();
    }
    this.show.delay.textContent = "-";
    this.show.bitrate.textContent = "-";
    this.show.frames.textContent = "-";
  }
}
