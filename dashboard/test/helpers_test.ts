// The page's parsing and arithmetic, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { parseListeners, playUrls, reachable, recordsInSegments, withSign } from "../src/urls";
import {
  edgeNames,
  recordedPaths,
  PlayerRates,
  playerKey,
  Rates,
  Room,
  audioText,
  bitrateText,
  collected,
  durationText,
  profileText,
  videoText,
  shortBytes,
  Summary,
} from "../src/summary";

test("listen addresses of the player plugins in the configuration", () => {
  const toml = [
    "# [Plugins.HDL]",
    'ListenAddr = "commented out"',
    "[Plugins.RTMP]",
    'ListenAddr = ":1935"',
    "[Plugins.HDL]",
    "  ListenAddr = '127.0.0.1:8080'  # comment",
    "[ Plugins.Vistrel ]\r",
    'ListenAddr="[::1]:8081"\r',
    "[Plugins.GateWay]",
    'ListenAddr = "127.0.0.1:8000"',
    'Token = "****"',
  ].join("\n");
  assert.deepEqual(parseListeners(toml), { rtmp: ":1935", hdl: "127.0.0.1:8080", vistrel: "[::1]:8081" });
  assert.deepEqual(parseListeners('[Plugins.HDL]\nListenAddr = ""\n'), { hdl: "" });
  assert.deepEqual(parseListeners('[Plugins.RTMPX]\nListenAddr = ":1"\n'), {});
});

test("a listener's address as a browser reaches it", () => {
  const cases: [string, string, number, string][] = [
    [":8080", "example.org", 80, "example.org:8080"],
    ["0.0.0.0:8080", "example.org", 80, "example.org:8080"],
    ["[::]:8080", "example.org", 80, "example.org:8080"],
    ["", "example.org", 1935, "example.org:1935"],
    ["10.0.0.5:81", "example.org", 80, "10.0.0.5:81"],
    ["[::1]:81", "example.org", 80, "[::1]:81"],
    [":8080", "::1", 80, "[::1]:8080"],
    ["host.only", "example.org", 80, "host.only:80"],
  ];
  for (const [listen, page, port, want] of cases) assert.equal(reachable(listen, page, port), want, listen);
});

test("play addresses of a stream", () => {
  assert.deepEqual(playUrls({ rtmp: ":1935", hdl: ":8080", vistrel: ":8081" }, "live/a b", "h"), {
    rtmp: "rtmp://h:1935/live/a%20b",
    flv: "http://h:8080/live/a%20b.flv",
    ws: "ws://h:8081/live/a%20b.flv",
  });
  assert.deepEqual(playUrls({ hdl: ":8080" }, "live/x", "h"), { flv: "http://h:8080/live/x.flv" });
  assert.deepEqual(playUrls({ hls: ":8090" }, "live/a b", "h"), {
    hls: "http://h:8090/live/a%20b/index.m3u8",
  });
  assert.deepEqual(parseListeners('[Plugins.HLS]\nListenAddr = "127.0.0.1:8090"\n'), {
    hls: "127.0.0.1:8090",
  });
});

test("whether the recorder cuts its recordings in segments", () => {
  const cases: [string, boolean][] = [
    ["[Plugins.RecordFlv]\nPath = 'rec'\n", false],
    ['[Plugins.RecordFlv]\nPath = "rec"\nSegmentDuration = "20s"\n', true],
    ["[Plugins.RecordFlv]\n  SegmentDuration = ''\n", false],
    ['[Plugins.HLS]\nSegmentDuration = "2s"\n[Plugins.RecordFlv]\nPath = "rec"\n', false],
    ['# [Plugins.RecordFlv]\n[Plugins.RecordFlv]\r\nSegmentDuration = "1m"\r\n', true],
  ];
  for (const [toml, want] of cases) assert.equal(recordsInSegments(toml), want, toml);
});

test("a sign joins the play addresses as their query parameter", () => {
  const cases: [string, string, string][] = [
    ["http://h:8080/live/test.flv", "", "http://h:8080/live/test.flv"],
    ["http://h:8080/live/test.flv", "ab12", "http://h:8080/live/test.flv?sign=ab12"],
    ["ws://h/live/a%20b.flv?x=1", "AB12", "ws://h/live/a%20b.flv?x=1&sign=AB12"],
  ];
  for (const [url, sign, want] of cases) assert.equal(withSign(url, sign), want);
});

test("listeners with a certificate give rtmps, https and wss addresses", () => {
  const toml = [
    "[Plugins.RTMP]",
    'ListenAddr = ":1935"',
    'CertFile = "/etc/c.pem"',
    'KeyFile = "/etc/k.pem"',
    "[Plugins.HDL]",
    'ListenAddr = ":8443"',
    "CertFile = '/etc/c.pem'",
    "KeyFile = '****'",
    "[Plugins.Vistrel]",
    'ListenAddr = ":8081"',
    'CertFile = "/etc/c.pem"', // no key: not TLS
    "[Plugins.GateWay]",
    'CertFile = "/etc/c.pem"',
    'KeyFile = "/etc/k.pem"',
  ].join("\n");
  const l = parseListeners(toml);
  assert.deepEqual(l, { rtmp: ":1935", hdl: ":8443", vistrel: ":8081", secure: { rtmp: true, hdl: true } });
  assert.deepEqual(playUrls(l, "live/x", "h"), {
    rtmp: "rtmps://h:1935/live/x",
    flv: "https://h:8443/live/x.flv",
    ws: "ws://h:8081/live/x.flv",
  });
  assert.deepEqual(
    playUrls(
      { hdl: "", vistrel: "", hls: ":8090", secure: { hdl: true, vistrel: true, hls: true } },
      "a",
      "h",
    ),
    { flv: "https://h:443/a.flv", ws: "wss://h:443/a.flv", hls: "https://h:8090/a/index.m3u8" },
  );
});

function room(path: string, videoPackets: number, videoBytes = 0, audioBytes = 0): Room {
  return {
    StreamPath: path,
    StartTime: "",
    SubscriberInfo: null,
    Type: "RTMP",
    VideoInfo: {
      PacketCount: videoPackets,
      CodecID: 7,
      SPSInfo: { ProfileIdc: 100, LevelIdc: 31, Width: 1280, Height: 720 },
      ByteCount: videoBytes,
    },
    AudioInfo: {
      PacketCount: 1,
      SoundFormat: 10,
      SoundRate: 44100,
      SoundSize: 1,
      SoundType: 2,
      ByteCount: audioBytes,
    },
  };
}

test("frame rate from successive summaries", () => {
  const r = new Rates();
  r.update([room("a", 100)], 1000);
  assert.equal(r.fps("a"), undefined); // one summary: no rate yet
  r.update([room("a", 150)], 3000);
  assert.equal(r.fps("a"), 25);
  // The same collection sent twice changes nothing.
  r.update([room("a", 150)], 3100);
  assert.equal(r.fps("a"), 25);
  r.update([room("a", 200)], 5000);
  assert.equal(r.fps("a"), 25);
  // Older samples leave the window.
  r.update([room("a", 300)], 9000);
  assert.equal(r.fps("a"), 25);
  r.update([room("a", 310)], 10000);
  assert.equal(r.fps("a"), 110 / 5);
  // A stalled stream falls to 0 once its count has stood still long enough.
  for (let t = 13000; t <= 30000; t += 1000) r.update([room("a", 310)], t);
  assert.equal(r.fps("a"), 0);
  // A new publisher starts counting again.
  r.update([room("a", 10)], 31000);
  assert.equal(r.fps("a"), undefined);
  r.update([room("a", 35)], 32000);
  assert.equal(r.fps("a"), 25);
  // Gone: forgotten.
  r.update([], 33000);
  r.update([room("a", 60)], 34000);
  assert.equal(r.fps("a"), undefined);
});

test("bit rate from successive summaries", () => {
  // Each step: what it shows, the event's time, the stream's video packets,
  // video and audio bytes, and the rate then shown (undefined: "-").
  type Step = [string, number, number, number, number, number | undefined];
  const run = (steps: Step[]) => {
    const r = new Rates();
    for (const [what, at, packets, video, audio, want] of steps) {
      r.update([room("a", packets, video, audio)], at);
      assert.equal(r.bitrate("a"), want, what);
    }
    return r;
  };
  const r = run([
    ["the first event has no rate", 1000, 100, 500_000, 20_000, undefined],
    ["both tracks over the time between the events", 3000, 150, 725_000, 45_000, (250_000 * 8) / 2],
    ["a repeated collection changes nothing", 3100, 150, 725_000, 45_000, (250_000 * 8) / 2],
    ["averaged while in the window", 4000, 175, 900_000, 57_500, (437_500 * 8) / 3],
    ["older events leave the window", 10000, 325, 1_875_000, 132_500, (1_050_000 * 8) / 6],
    ["a new publisher: the counts went backwards", 11000, 10, 60_000, 2_500, undefined],
    ["then its own rate", 12000, 35, 185_000, 15_000, 137_500 * 8],
  ]);
  // A stalled stream falls to 0 once its counts have stood still long enough.
  for (let t = 13000; t <= 30000; t += 1000) r.update([room("a", 35, 185_000, 15_000)], t);
  assert.equal(r.bitrate("a"), 0);
  assert.equal(bitrateText(r.bitrate("a")!), "0 kbit/s");
  // Gone: forgotten.
  r.update([], 31000);
  r.update([room("a", 60, 200_000, 20_000)], 32000);
  assert.equal(r.bitrate("a"), undefined);
  // Streams are kept apart.
  r.update([room("a", 70, 300_000, 20_000), room("b", 1, 1000, 0)], 33000);
  r.update([room("a", 80, 400_000, 20_000), room("b", 2, 1000, 125_000)], 34000);
  assert.equal(r.bitrate("a"), 800_000);
  assert.equal(r.bitrate("b"), 1_000_000);
  assert.equal(bitrateText(r.bitrate("b")!), "1.00 Mbit/s");

  // Audio alone: no video packet is counted, so a restart shows in the bytes only.
  run([
    ["the first event", 1000, 0, 0, 40_000, undefined],
    ["an audio-only stream", 2000, 0, 0, 56_000, 128_000],
    ["a new audio-only publisher", 3000, 0, 0, 4_000, undefined],
    ["then its own rate", 4000, 0, 0, 8_000, 32_000],
  ]);

  // Two events in one millisecond make one sample: never a rate over no time.
  run([
    ["the first event", 1000, 10, 100_000, 0, undefined],
    ["a second one in the same millisecond", 1000, 11, 104_000, 0, undefined],
    ["then the rate from the later counts", 2000, 35, 229_000, 0, 125_000 * 8],
  ]);
});

test("bit rate of each player from the bytes queued to it", () => {
  const withPlayers = (path: string, players: [string, number, number | undefined][]): Room => ({
    ...room(path, 0),
    SubscriberInfo: players.map(([ID, packets, bytes]) => ({
      ID,
      TotalDrop: 0,
      TotalPacket: packets,
      Type: "FLV",
      BufferLength: 0,
      SubscribeTime: "",
      TotalBytes: bytes,
    })),
  });
  const r = new PlayerRates();
  r.update(
    [
      withPlayers("a", [
        ["1.2.3.4:5", 10, 1000],
        ["x", 1, undefined],
      ]),
      withPlayers("b", [["1.2.3.4:5", 1, 0]]),
    ],
    1000,
  );
  assert.equal(r.bitrate(playerKey("a", "1.2.3.4:5")), undefined);
  r.update(
    [
      withPlayers("a", [
        ["1.2.3.4:5", 60, 251_000],
        ["x", 2, undefined],
      ]),
      withPlayers("b", [["1.2.3.4:5", 2, 500]]),
    ],
    3000,
  );
  // The same ID in two streams is two players.
  assert.equal(r.bitrate(playerKey("a", "1.2.3.4:5")), 1_000_000);
  assert.equal(r.bitrate(playerKey("b", "1.2.3.4:5")), 2_000);
  assert.equal(r.perSecond(playerKey("a", "1.2.3.4:5")), 25);
  // A server that counts no bytes: a rate of 0, never a wrong one.
  assert.equal(r.bitrate(playerKey("a", "x")), 0);
  // A player gone is forgotten; one that came back under its ID starts again.
  r.update([withPlayers("a", [])], 4000);
  r.update([withPlayers("a", [["1.2.3.4:5", 1, 100]])], 5000);
  assert.equal(r.bitrate(playerKey("a", "1.2.3.4:5")), undefined);
});

test("the streams being recorded are those a recorder subscribes to", () => {
  const sub = (Type: string) => ({
    ID: Type,
    TotalDrop: 0,
    TotalPacket: 0,
    Type,
    BufferLength: 0,
    SubscribeTime: "",
  });
  const rooms: Room[] = [
    { ...room("a", 0), SubscriberInfo: [sub("FLV"), sub("FlvRecord")] },
    { ...room("b", 0), SubscriberInfo: [sub("FLV")] },
    { ...room("c", 0), SubscriberInfo: null },
  ];
  assert.deepEqual([...recordedPaths(rooms)], ["a"]);
});

test("edges are named by their host, with the port only where two share one", () => {
  const names = edgeNames([
    "10.0.0.21:50112",
    "10.0.0.22:41000",
    "10.0.0.22:41001",
    "[fd00::9]:5000",
    "edge",
  ]);
  assert.deepEqual(Object.fromEntries(names), {
    "10.0.0.21:50112": "10.0.0.21",
    "10.0.0.22:41000": "10.0.0.22:41000",
    "10.0.0.22:41001": "10.0.0.22:41001",
    "[fd00::9]:5000": "fd00::9",
    edge: "edge",
  });
});

test("texts of the codec fields", () => {
  const v = room("a", 1).VideoInfo;
  assert.equal(profileText(v), "High 3.1");
  assert.equal(
    profileText({ ...v, CodecID: 12, SPSInfo: { ...v.SPSInfo, ProfileIdc: 1, LevelIdc: 93 } }),
    "Main 3.1",
  );
  assert.equal(audioText(room("a", 1).AudioInfo), "AAC 44100 Hz stereo");
  assert.equal(
    audioText({ PacketCount: 1, SoundFormat: 2, SoundRate: 44100, SoundSize: 1, SoundType: 0, ByteCount: 0 }),
    "MP3 44100 Hz 16 bit mono",
  );
  // Enhanced streams: the FourCC names the codec.
  assert.equal(videoText({ ...v, CodecID: 12, Codec: "hvc1" }), "H.265");
  assert.equal(videoText({ ...v, CodecID: 0, Codec: "av01" }), "AV1");
  assert.equal(videoText({ ...v, CodecID: 0, Codec: "xyz9" }), "xyz9");
  assert.equal(
    profileText({ ...v, CodecID: 0, Codec: "vp09", SPSInfo: { ...v.SPSInfo, ProfileIdc: 1 } }),
    "profile 1",
  );
  assert.equal(
    audioText({
      PacketCount: 1,
      SoundFormat: 9,
      SoundRate: 0,
      SoundSize: 0,
      SoundType: 0,
      ByteCount: 0,
      Codec: "Opus",
    }),
    "Opus",
  );
  assert.equal(
    audioText({
      PacketCount: 1,
      SoundFormat: 9,
      SoundRate: 48000,
      SoundSize: 0,
      SoundType: 2,
      ByteCount: 0,
      Codec: "Opus",
    }),
    "Opus 48000 Hz stereo",
  );
  assert.equal(durationText(0), "0:00");
  assert.equal(durationText(61999), "1:01");
  assert.equal(durationText(3723000), "1:02:03");
  const sizes: [number, string][] = [
    [0, "0"],
    [0.5, "0.5"],
    [999, "999"],
    [1000, "1.0K"],
    [108134, "106K"],
    [5 * 1048576, "5.0M"],
    [3 * 2 ** 30, "3.0G"],
  ];
  for (const [n, want] of sizes) assert.equal(shortBytes(n), want, String(n));
});

test("an empty first summary is not a collection", () => {
  const empty = { Rooms: null } as unknown as Summary;
  assert.equal(collected(empty), false);
  assert.equal(collected({ ...empty, Rooms: [] }), true);
});
