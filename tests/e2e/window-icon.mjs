// The main window's icon as the X server holds it (_NET_WM_ICON of the window
// xdotool finds), and the workspace logos decoded and scaled by a decoder of
// their own: GdkPixbuf through the harness's python3 with GObject introspection.
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gobjectPython } from './harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '../..');
// More than the window system keeps of an icon (262,144 values of 4 bytes), so nothing is cut off.
const PROPERTY_BYTES = 2 * 262_144 * 4;
export const LOGO_IDS = ['logo-4', 'logo-5', 'logo-6', 'logo-7', 'logo-8', 'logo-10', 'logo-12', 'logo-15'];

export const pixbufPython = gobjectPython('GdkPixbuf', '2.0');

// argv: the size, then PNG files; prints one JSON list of {width, height, rgba (base64)}.
const SCALE_PNGS = `import base64, json, sys
import gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf
size = int(sys.argv[1])
out = []
for path in sys.argv[2:]:
    image = GdkPixbuf.Pixbuf.new_from_file(path)
    if not image.get_has_alpha():
        image = image.add_alpha(False, 0, 0, 0)
    if image.get_width() != size or image.get_height() != size:
        image = image.scale_simple(size, size, GdkPixbuf.InterpType.BILINEAR)
    stride, channels = image.get_rowstride(), image.get_n_channels()
    data = image.get_pixels()
    rows = b''.join(data[y * stride:y * stride + size * channels] for y in range(size))
    out.append({'width': size, 'height': size, 'rgba': base64.b64encode(rows).decode()})
print(json.dumps(out))
`;

/** The PNG files, decoded to RGBA and scaled to size × size. */
export function scaledPngs(files, size) {
  const text = execFileSync(pixbufPython, ['-c', SCALE_PNGS, String(size), ...files], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return JSON.parse(text).map((image) => ({ ...image, rgba: Buffer.from(image.rgba, 'base64') }));
}

export const logoPng = (id) => join(root, 'src/app_icon/logos', `${id}.png`);
export const DEFAULT_ICON_PNG = join(root, 'icons/32x32.png');

/** The app's visible top-level window ("Halvane"); the GDK leader window of the same name holds no icon. */
export function mainWindowId() {
  const out = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Halvane$'], { encoding: 'utf8' }).trim().split('\n');
  if (out.length !== 1 || out[0] === '') throw new Error(`expected one visible Halvane window, found ${JSON.stringify(out)}`);
  return out[0];
}

/**
 * Every size of the window's _NET_WM_ICON: {width, height, rgba} with the
 * cardinals' ARGB turned into RGBA bytes; an empty list when the property is absent.
 */
export function windowIcon(windowId = mainWindowId()) {
  // xprop shows only the first 65,536 values of a property unless told more (-len counts bytes).
  const out = execFileSync('xprop', ['-len', String(PROPERTY_BYTES), '-id', windowId, '-notype', '32c', '_NET_WM_ICON'], {
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  const equals = out.indexOf('=');
  if (equals === -1) return [];
  const values = out
    .slice(equals + 1)
    .split(',')
    .map((value) => Number(value.trim()));
  const images = [];
  for (let at = 0; at + 2 <= values.length;) {
    const [width, height] = [values[at], values[at + 1]];
    const rgba = Buffer.alloc(width * height * 4);
    for (let pixel = 0; pixel < width * height; pixel++) {
      const argb = values[at + 2 + pixel];
      rgba[pixel * 4] = (argb >>> 16) & 0xff;
      rgba[pixel * 4 + 1] = (argb >>> 8) & 0xff;
      rgba[pixel * 4 + 2] = argb & 0xff;
      rgba[pixel * 4 + 3] = (argb >>> 24) & 0xff;
    }
    images.push({ width, height, rgba });
    at += 2 + width * height;
  }
  return images;
}

/** Mean absolute difference per channel of two RGBA pictures of one size. */
export function distance(a, b) {
  if (a.length !== b.length) throw new Error('pictures of different sizes');
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

// The eight logos decoded once per size: waits poll nearestLogo every 100 ms.
const logosBySize = new Map();
function logosAt(size) {
  if (!logosBySize.has(size)) logosBySize.set(size, scaledPngs(LOGO_IDS.map(logoPng), size));
  return logosBySize.get(size);
}

/** Which of the eight logos the window's largest icon is nearest to, with every distance. */
export function nearestLogo(images) {
  const largest = images.reduce((a, b) => (b.width > a.width ? b : a));
  const scaled = logosAt(largest.width);
  const distances = Object.fromEntries(LOGO_IDS.map((id, index) => [id, distance(largest.rgba, scaled[index].rgba)]));
  const nearest = LOGO_IDS.reduce((a, b) => (distances[b] < distances[a] ? b : a));
  return { nearest, distances, size: largest.width };
}
