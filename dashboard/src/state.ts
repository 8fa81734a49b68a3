// What the views share: the page's one state, filled from the configuration,
// the summary feed and the recording list.
import { Rates, Room } from "./summary";
import { Listeners } from "./urls";

export interface FlvFile {
  Path: string;
  Size: number;
  Duration: number;
}

export const state = {
  // Where players connect, from the configuration.
  listeners: {} as Listeners,
  // The rooms of the latest collection.
  rooms: [] as Room[],
  // Frame and bit rates of the streams, from successive summaries.
  rates: new Rates(),
  // Whether the recording API answers (the recording plugin runs).
  recordApi: false,
  // The stream paths this page started recording.
  recordingNow: new Set<string>(),
  // The stream path the in-page player shows, "" for none.
  watching: "",
  // The last answer shown for each recording file, kept across the list's refreshes.
  fileAnswers: new Map<string, string>(),
};

export function isLive(streamPath: string): boolean {
  return state.rooms.some((r) => r.StreamPath === streamPath);
}
