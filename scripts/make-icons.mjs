// Draws the application icon procedurally and writes the package icons, the
// interface's icons and the compiled-in 32 x 32 RGBA default window icon; and
// the eight workspace logos, each once as a 512 x 512 RGB PNG for the window
// (src/app_icon/logos) and once as an SVG of the same shapes for the favicon
// and the settings (web/settings/logos).
// Run by hand when the artwork changes; its outputs are committed.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';

function appIcon(x, y) {
  // Rounded square in deep teal with a light "H" made of two posts and a bar.
  const r = 0.2,
    inset = 0.04;
  const qx = Math.max(Math.abs(x - 0.5) - (0.5 - inset - r), 0);
  const qy = Math.max(Math.abs(y - 0.5) - (0.5 - inset - r), 0);
  if (Math.hypot(qx, qy) > r) return [0, 0, 0, 0];
  const t = y;
  const bg = [Math.round(18 + 20 * t), Math.round(102 - 30 * t), Math.round(110 - 20 * t), 255];
  const post = (x > 0.28 && x < 0.4) || (x > 0.6 && x < 0.72);
  const inH = (post && y > 0.24 && y < 0.76) || (x >= 0.28 && x <= 0.72 && y > 0.45 && y < 0.56);
  return inH ? [240, 246, 244, 255] : bg;
}

function render(size, pixel) {
  const out = Buffer.alloc(size * size * 4);
  const ss = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const acc = [0, 0, 0, 0];
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const p = pixel((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          acc[0] += p[0] * p[3];
          acc[1] += p[1] * p[3];
          acc[2] += p[2] * p[3];
          acc[3] += p[3];
        }
      }
      const o = (py * size + px) * 4;
      const a = acc[3] / (ss * ss);
      out[o] = acc[3] ? Math.round(acc[0] / acc[3]) : 0;
      out[o + 1] = acc[3] ? Math.round(acc[1] / acc[3]) : 0;
      out[o + 2] = acc[3] ? Math.round(acc[2] / acc[3]) : 0;
      out[o + 3] = Math.round(a);
    }
  }
  return out;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// PNG colour types: 6 is RGBA, 2 is RGB. An RGB image is the picture
// flattened onto the opaque `background`.
const RGBA = 6;
const RGB = 2;

function png(size, pixel = appIcon, { background } = {}) {
  const rgba = render(size, pixel);
  const channels = background === undefined ? 4 : 3;
  const stride = size * channels + 1;
  const raw = Buffer.alloc(size * stride);
  for (let i = 0; i < size * size; i++) {
    const o = Math.floor(i / size) * stride + 1 + (i % size) * channels;
    const alpha = rgba[i * 4 + 3] / 255;
    for (let c = 0; c < 3; c++) {
      raw[o + c] = channels === 4 ? rgba[i * 4 + c] : Math.round(rgba[i * 4 + c] * alpha + background[c] * (1 - alpha));
    }
    if (channels === 4) raw[o + 3] = rgba[i * 4 + 3];
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? RGBA : RGB;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
function ico(size) {
  const image = png(size);
  const header = Buffer.alloc(22);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(1, 4);
  header[6] = size >= 256 ? 0 : size;
  header[7] = size >= 256 ? 0 : size;
  header.writeUInt16LE(1, 10);
  header.writeUInt16LE(32, 12);
  header.writeUInt32LE(image.length, 14);
  header.writeUInt32LE(22, 18);
  return Buffer.concat([header, image]);
}
function icns(size) {
  const image = png(size);
  const entry = Buffer.alloc(8);
  entry.write('ic08', 0, 'ascii');
  entry.writeUInt32BE(image.length + 8, 4);
  const header = Buffer.alloc(8);
  header.write('icns', 0, 'ascii');
  header.writeUInt32BE(image.length + 16, 4);
  return Buffer.concat([header, entry, image]);
}

// The workspace logos: a square tile of its own colour with one light figure.
// Shapes are in unit coordinates (0..1, y down); the same list draws the PNG
// pixels and writes the SVG elements, so both show one picture.
const LIGHT = [246, 247, 242];
const LOGOS = {
  'logo-4': {
    tile: [59, 76, 202],
    shapes: [
      {
        polygon: [
          [0.5, 0.2],
          [0.8, 0.5],
          [0.5, 0.8],
          [0.2, 0.5],
        ],
      },
    ],
  },
  'logo-5': {
    tile: [20, 100, 109],
    shapes: [{ rect: [0.28, 0.24, 0.12, 0.52] }, { rect: [0.6, 0.24, 0.12, 0.52] }, { rect: [0.28, 0.45, 0.44, 0.11] }],
  },
  'logo-6': { tile: [199, 125, 10], shapes: [{ circle: [0.5, 0.5, 0.27] }] },
  'logo-7': {
    tile: [179, 38, 62],
    shapes: [
      {
        polygon: [
          [0.5, 0.2],
          [0.8, 0.76],
          [0.2, 0.76],
        ],
      },
    ],
  },
  'logo-8': { tile: [47, 138, 62], shapes: [{ ring: [0.5, 0.5, 0.3, 0.17] }] },
  'logo-10': {
    tile: [122, 63, 160],
    shapes: [{ rect: [0.42, 0.2, 0.16, 0.6] }, { rect: [0.2, 0.42, 0.6, 0.16] }],
  },
  'logo-12': {
    tile: [45, 108, 181],
    shapes: [{ rect: [0.22, 0.25, 0.56, 0.1] }, { rect: [0.22, 0.45, 0.56, 0.1] }, { rect: [0.22, 0.65, 0.56, 0.1] }],
  },
  'logo-15': {
    tile: [58, 63, 71],
    shapes: [
      { rect: [0.24, 0.24, 0.22, 0.22] },
      { rect: [0.54, 0.24, 0.22, 0.22] },
      { rect: [0.24, 0.54, 0.22, 0.22] },
      { circle: [0.65, 0.65, 0.11] },
    ],
  },
};

function insidePolygon(points, x, y) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function insideShape(shape, x, y) {
  if (shape.rect) {
    const [left, top, width, height] = shape.rect;
    return x >= left && x <= left + width && y >= top && y <= top + height;
  }
  if (shape.circle) {
    const [cx, cy, r] = shape.circle;
    return Math.hypot(x - cx, y - cy) <= r;
  }
  if (shape.ring) {
    const [cx, cy, outer, inner] = shape.ring;
    const d = Math.hypot(x - cx, y - cy);
    return d <= outer && d >= inner;
  }
  return insidePolygon(shape.polygon, x, y);
}

const logoPixel =
  ({ tile, shapes }) =>
  (x, y) =>
    shapes.some((shape) => insideShape(shape, x, y)) ? [...LIGHT, 255] : [...tile, 255];

const hex = (rgb) => '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
const unit = (value) => +(value * 512).toFixed(2);

function svgShape(shape, fill) {
  if (shape.rect) {
    const [left, top, width, height] = shape.rect.map(unit);
    return `<rect x="${left}" y="${top}" width="${width}" height="${height}" fill="${fill}"/>`;
  }
  if (shape.circle) {
    const [cx, cy, r] = shape.circle.map(unit);
    return `<circle cx="${cx}" cy="${cy}" r="${r}" fill="${fill}"/>`;
  }
  if (shape.ring) {
    const [cx, cy, outer, inner] = shape.ring.map(unit);
    return `<circle cx="${cx}" cy="${cy}" r="${(outer + inner) / 2}" fill="none" stroke="${fill}" stroke-width="${outer - inner}"/>`;
  }
  return `<polygon points="${shape.polygon.map(([x, y]) => `${unit(x)},${unit(y)}`).join(' ')}" fill="${fill}"/>`;
}

function logoSvg({ tile, shapes }) {
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" width="512" height="512">',
    `<rect width="512" height="512" fill="${hex(tile)}"/>`,
    ...shapes.map((shape) => svgShape(shape, hex(LIGHT))),
    '</svg>',
    '',
  ].join('\n');
}

mkdirSync('src/app_icon/logos', { recursive: true });
mkdirSync('web/settings/logos', { recursive: true });
for (const [id, logo] of Object.entries(LOGOS)) {
  writeFileSync(`src/app_icon/logos/${id}.png`, png(512, logoPixel(logo), { background: logo.tile }));
  writeFileSync(`web/settings/logos/${id}.svg`, logoSvg(logo));
}

writeFileSync('icons/32x32.png', png(32));
writeFileSync('icons/128x128.png', png(128));
writeFileSync('icons/128x128@2x.png', png(256));
writeFileSync('icons/icon.ico', ico(256));
writeFileSync('icons/icon.icns', icns(256));
writeFileSync('web/public/favicon.png', png(32));
writeFileSync('web/public/apple-touch-icon.png', png(180));
writeFileSync('web/public/icon-192.png', png(192));
writeFileSync('web/public/icon-512.png', png(512));

const rgba = render(32, appIcon);
const rows = [];
for (let i = 0; i < rgba.length; i += 32) rows.push('    ' + Array.from(rgba.subarray(i, i + 32)).join(', ') + ',');
writeFileSync(
  'src/config/default_icon.h',
  [
    '#pragma once',
    '// 32 x 32 RGBA window icon, drawn by scripts/make-icons.mjs.',
    '',
    'namespace halvane {',
    '',
    '// clang-format off',
    'inline constexpr unsigned char kDefaultIcon[32 * 32 * 4] = {',
    ...rows,
    '};',
    '// clang-format on',
    '',
    '}  // namespace halvane',
    '',
  ].join('\n'),
);
