// What the views share: the page's one state, filled from the configuration,
// the summary feed and the recording list.
import { PlayerRates, Rates, Room } from "./summary";
import { Listeners } from "./urls";

export interface FlvFile {
  Path: string;
  Size: number;
  Duration: number;
  // A segment of a recording in segments: its stream path and start.
  StreamPath?: string;
  StartTime?: string;
  // When the file last changed (newer servers).
  ModTime?: string;
}

export const state = {
  // Where players connect, from the configuration.
  listeners: {} as Listeners,
  // The rooms of the latest collection.
  rooms: [] as Room[],
  // Frame and bit rates of the streams, from successive summaries.
  rates: new Rates(),
  // Bit rates of the players, from the bytes queued to each.
  playerRates: new PlayerRates(),
  // Whether the recording API answers (the recording plugin runs).
  recordApi: false,
  // The stream paths being recorded, as the latest summary says (a recorder
  // is a subscriber of its stream).
  recordingNow: new Set<string>(),
  // What this page just started or stopped, until the summaries show it.
  recordingAsked: new Map<string, { on: boolean; until: number }>(),
  // The files of the recording list, and whether a recording makes segments
  // (then it never replaces a file).
  files: [] as FlvFile[],
  segments: false,
  // The stream path the in-page player shows, "" for none.
  watching: "",
  // The last answer shown for each recording file, kept across the list's refreshes.
  fileAnswers: new Map<string, string>(),
};

export function isLive(streamPath: string): boolean {
  return state.rooms.some((r) => r.StreamPath === streamPath);
}

export function isRecording(streamPath: string): boolean {
  const asked = state.recordingAsked.get(streamPath);
  if (asked && Date.now() < asked.until) return asked.on;
  return state.recordingNow.has(streamPath);
}

// Notes a recording this page started or stopped: the summaries take a
// moment to show it.
export function askedRecording(streamPath: string, on: boolean) {
  state.recordingAsked.set(streamPath, { on, until: Date.now() + 3000 });
}

// Whether a recording of streamPath (not appending) would find its file
// there: the server then keeps that one under a new name.
export function hasFile(streamPath: string): boolean {
  return !state.segments && state.files.some((f) => f.Path === streamPath + ".flv");
}

export function recordQuestion(streamPath: string): string {
  return (
    streamPath +
    ".flv exists. Record anew? It is kept under a name with the time it was last written;" +
    " to continue it instead, record with append."
  );
}
