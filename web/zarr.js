// SPDX-License-Identifier: MIT
// The zarr page: opens a store with consolidated metadata over fetch(),
// lists its arrays, reads one through zarrita with kestro's codec, and draws
// a slice: a 2-D plane as grey levels (the lowest value black, the highest
// white), a 1-D array as a line. The figures are those of the chunks the
// slice read: their stored bytes against their raw ones.
//
// A chunk that does not decode is named (the store remembers each chunk's
// key) in place of a drawing: never a blank canvas, nor one of garbage.
// What was drawn is left on window.drawn for the tests.
import { nameChunks, register } from "kestro/zarr";
import * as zarr from "zarrita";

register(zarr.registry);

const $ = (id) => document.getElementById(id);
const group = (n) => n.toLocaleString("en-US");
let store = null;
let counted = { chunks: 0, bytes: 0 };

function fail(error) {
  const messages = [];
  for (let e = error; e; e = e.cause) messages.push(String(e.message));
  // The innermost message that names a chunk, else the whole chain.
  const named = messages.filter((m) => m.startsWith("kestro chunk ")).pop();
  $("error").textContent = named || messages.join(": ");
  $("error").hidden = false;
  $("result").hidden = true;
  window.drawn = { error: $("error").textContent };
}

// Counts the bytes of every chunk the store hands over (not its metadata).
function counting(inner) {
  const count = (key, bytes) => {
    if (bytes && !/\/\.z[a-z]+$|zarr\.json$/.test(key)) {
      counted.chunks += 1;
      counted.bytes += bytes.length;
    }
    return bytes;
  };
  return {
    get: async (key, options) => count(key, await inner.get(key, options)),
    getRange: async (key, range, options) => count(key, await inner.getRange(key, range, options)),
  };
}

async function openStore(event) {
  event?.preventDefault();
  $("error").hidden = true;
  $("result").hidden = true;
  const select = $("array");
  select.replaceChildren();
  select.disabled = true;
  try {
    const url = new URL($("store").value.replace(/\/?$/, "/"), location.href);
    store = await zarr.withConsolidatedMetadata(nameChunks(counting(new zarr.FetchStore(url.href))));
    const arrays = store.contents().filter((c) => c.kind === "array").map((c) => c.path).sort();
    if (arrays.length === 0) throw new Error(`${url.href} holds no arrays`);
    for (const path of arrays) select.append(new Option(path === "/" ? "/ (the store itself)" : path, path));
    select.disabled = false;
    await draw(arrays[0]);
  } catch (error) {
    fail(error);
  }
}

// The selection: a 2-D plane (the last two axes, the others at 0), or all
// of a 1-D array.
function selection(shape) {
  return shape.map((_, i) => (i >= shape.length - 2 ? null : 0));
}

async function draw(path) {
  $("error").hidden = true;
  window.drawn = null;
  try {
    const array = await zarr.open(zarr.root(store).resolve(path), { kind: "array" });
    counted = { chunks: 0, bytes: 0 };
    const got = await zarr.get(array, selection(array.shape));
    const values = Array.from(got.data, Number);
    // In C order whatever the strides (an F-order array comes back so).
    const ordered = got.shape.length === 2
      ? Array.from({ length: got.shape[0] * got.shape[1] },
                   (_, k) => values[Math.floor(k / got.shape[1]) * got.stride[0] + (k % got.shape[1]) * got.stride[1]])
      : values;
    render(got.shape, ordered);
    const itemBytes = got.data.BYTES_PER_ELEMENT;
    const chunkElements = array.chunks.reduce((a, b) => a * b, 1);
    const raw = counted.chunks * chunkElements * itemBytes;
    $("shape").textContent = `${array.shape.join(" × ")}, ${array.dtype}; chunks ${array.chunks.join(" × ")}`;
    $("chunks").textContent = group(counted.chunks);
    $("stored").textContent = `${group(counted.bytes)} bytes`;
    $("raw").textContent = `${group(raw)} bytes`;
    $("ratio").textContent = counted.bytes ? (raw / counted.bytes).toFixed(3) : "";
    $("result").hidden = false;
    window.drawn = { path, shape: got.shape, values: ordered, chunks: counted.chunks, stored: counted.bytes, raw };
  } catch (error) {
    fail(error);
  }
}

function render(shape, values) {
  const canvas = $("slice");
  const context = canvas.getContext("2d");
  let low = Infinity;
  let high = -Infinity;
  for (const v of values) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  const span = high - low || 1;
  const shown = (v) => (Number.isInteger(v) ? `${v}` : v.toPrecision(6));
  $("low").textContent = shown(low);
  $("high").textContent = shown(high);
  if (shape.length === 2) {
    const [rows, columns] = shape;
    canvas.width = columns;
    canvas.height = rows;
    // One pixel a value, scaled to fit 768 by 480 with its proportions.
    const scale = Math.min(768 / columns, 480 / rows);
    canvas.style.width = `${Math.max(1, Math.round(columns * scale))}px`;
    canvas.style.height = `${Math.max(1, Math.round(rows * scale))}px`;
    const image = context.createImageData(columns, rows);
    values.forEach((v, k) => {
      const grey = Math.round(((v - low) / span) * 255);
      image.data.set([grey, grey, grey, 255], k * 4);
    });
    context.putImageData(image, 0, 0);
    $("what").textContent = `${rows} rows × ${columns} columns, black ${shown(low)} to white ${shown(high)}`;
    return;
  }
  canvas.width = 768;
  canvas.height = 320;
  canvas.style.width = "";
  canvas.style.height = "";
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.beginPath();
  values.forEach((v, k) => {
    const x = (k / Math.max(1, values.length - 1)) * (canvas.width - 1);
    const y = canvas.height - 1 - ((v - low) / span) * (canvas.height - 1);
    if (k === 0) context.moveTo(x, y);
    else context.lineTo(x, y);
  });
  context.strokeStyle = "#c0392b";
  context.stroke();
  $("what").textContent = `${values.length} values, from ${shown(low)} to ${shown(high)}`;
}

$("open").addEventListener("submit", openStore);
$("array").addEventListener("change", (event) => draw(event.target.value));
const asked = new URLSearchParams(location.search).get("store");
if (asked) {
  $("store").value = asked;
  openStore();
}
