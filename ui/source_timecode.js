// A file's own timecode at a point of the file: the start timecode the probe
// read, advanced by whole frames, counting drop-frame as SMPTE 12M does
// (frames 0 and 1 skipped each minute except every tenth).

function parse(start) {
  const m = /^(\d\d):(\d\d):(\d\d)[:;.,](\d\d)$/.exec(String(start ?? ''));
  return m ? m.slice(1).map(Number) : null;
}

function dropPerMinute(nominal) {
  return Math.round(nominal / 15);
}

function toFrames([h, m, s, f], nominal, drop) {
  const minutes = h * 60 + m;
  const frames = (minutes * 60 + s) * nominal + f;
  return drop ? frames - dropPerMinute(nominal) * (minutes - Math.floor(minutes / 10)) : frames;
}

function fromFrames(n, nominal, drop) {
  if (drop) {
    const d = dropPerMinute(nominal);
    const perTen = nominal * 600 - d * 9;
    const perMinute = nominal * 60 - d;
    const tens = Math.floor(n / perTen);
    const rest = n % perTen;
    n += d * 9 * tens + (rest > d ? d * Math.floor((rest - d) / perMinute) : 0);
  }
  const pad = (x) => String(x).padStart(2, '0');
  const f = n % nominal;
  const s = Math.floor(n / nominal) % 60;
  const m = Math.floor(n / (nominal * 60)) % 60;
  const h = Math.floor(n / (nominal * 3600)) % 24;
  return `${pad(h)}:${pad(m)}:${pad(s)}${drop ? ';' : ':'}${pad(f)}`;
}

// The NTSC rates arrive rounded (29.97); counting at the rounded rate drifts
// a frame every half minute, so they count at N*1000/1001.
function exactRate(fps) {
  for (const n of [24, 30, 48, 60, 120]) if (Math.abs(fps - (n * 1000) / 1001) < 0.005) return (n * 1000) / 1001;
  return fps;
}

// "01:00:05:12" for `seconds` into a file whose timecode starts at
// `tc.start`, or null when the file has no timecode or no frame rate. The
// check rows and the certificate count the same way on the server.
export function sourceTimecode(seconds, tc, fps) {
  const start = tc && typeof tc === 'object' ? parse(tc.start) : null;
  if (!start || !(fps > 0) || !Number.isFinite(seconds) || seconds < 0) return null;
  const rate = exactRate(fps);
  const nominal = Math.round(rate);
  if (nominal < 1 || start[3] >= nominal) return null;
  const drop = tc.drop_frame === true && nominal % 30 === 0;
  const day = drop ? (nominal * 600 - dropPerMinute(nominal) * 9) * 144 : nominal * 86400;
  // A time printed a hair before a frame's start still names that frame.
  const shown = Math.floor(seconds * rate + 0.01);
  return fromFrames((toFrames(start, nominal, drop) + shown) % day, nominal, drop);
}
