// SPDX-License-Identifier: MIT
// The page: a chosen or dropped file goes to a Worker (worker.js), which
// compresses it, or restores it when its name ends in .k, a piece at a time
// with progress; the result is offered as a download, and beside it what
// tells whether kestro suits the data: the byte histogram, the order-0
// entropy and the size it implies, kestro's size, and gzip's through the
// browser's own CompressionStream (measured in the Worker too).
//
// One file at a time: a file chosen while another is being coded cancels
// that one (its Worker is ended), so that one file's download never stands
// beside another's figures.
import { ratio, tooLarge, verdict } from "./judge.js";

const $ = (id) => document.getElementById(id);
let worker = null;
let url = null;

function fail(text) {
  $("busy").hidden = true;
  $("error").textContent = text;
  $("error").hidden = false;
}

function show(file) {
  if (worker) worker.terminate();
  worker = null;
  $("error").hidden = true;
  $("result").hidden = true;
  const restoring = file.name.endsWith(".k");
  const refusal = restoring ? null : tooLarge(file.name, file.size);
  if (refusal) {
    fail(refusal);
    return;
  }
  $("busy").hidden = false;
  $("progress").value = 0;
  $("doing").textContent = `${restoring ? "restoring" : "compressing"} ${file.name}`;
  const mine = new Worker(new URL("worker.js", import.meta.url), { type: "module" });
  worker = mine;
  mine.onmessage = ({ data }) => {
    if (worker === mine) receive(file.name, data);
  };
  mine.onerror = (event) => {
    if (worker === mine) fail(`${file.name}: ${event.message || "the page's Worker failed"}`);
  };
  file.arrayBuffer().then(
    (buffer) => {
      if (worker === mine) mine.postMessage({ name: file.name, restoring, buffer }, [buffer]);
    },
    (error) => {
      if (worker === mine) fail(`${file.name}: the browser could not read it (${error.message})`);
    });
}

function receive(name, message) {
  if (message.progress !== undefined) {
    $("progress").value = message.progress;
    $("doing").textContent = `${message.phase} ${name}`;
    return;
  }
  worker.terminate();
  worker = null;
  if (message.error) {
    fail(message.error);
    return;
  }
  $("busy").hidden = true;
  const { result, size, packedSize, histogram, gzip } = message;
  if (url) URL.revokeObjectURL(url);
  url = URL.createObjectURL(new Blob([result]));
  const link = $("download");
  link.href = url;
  link.download = message.name;
  link.textContent = `Download ${message.name}`;
  $("made").textContent = `(${result.byteLength.toLocaleString()} bytes)`;
  describe(size, packedSize, histogram, gzip);
  $("result").hidden = false;
}

function describe(size, packedSize, histogram, gzip) {
  let entropy = 0;
  for (const count of histogram) if (count) entropy -= (count / size) * Math.log2(count / size);
  const implied = size ? Math.ceil((entropy * size) / 8) + 8 : 0;
  $("size").textContent = size.toLocaleString();
  $("entropy").textContent = entropy.toFixed(3);
  $("implied").textContent = size ? implied.toLocaleString() : "";
  $("impliedRatio").textContent = ratio(size, implied);
  $("kestroSize").textContent = packedSize.toLocaleString();
  $("kestroRatio").textContent = ratio(size, packedSize);
  $("gzipSize").textContent = gzip === null ? "not in this browser" : gzip.toLocaleString();
  $("gzipRatio").textContent = gzip === null ? "" : ratio(size, gzip);
  $("verdict").textContent = verdict({ size, entropy, kestro: packedSize, gzip });
  draw(histogram);
}

function draw(histogram) {
  const canvas = $("histogram");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  const most = Math.max(1, ...histogram);
  const width = canvas.width / 256;
  g.fillStyle = "#c0392b";
  histogram.forEach((count, value) => {
    // A square-root scale: the rare values stay visible beside the common.
    const h = Math.sqrt(count / most) * (canvas.height - 4);
    g.fillRect(value * width, canvas.height - h, Math.max(1, width - 0.5), h);
  });
}

$("file").addEventListener("change", (event) => {
  if (event.target.files.length) show(event.target.files[0]);
});
const drop = $("drop");
drop.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  if (event.dataTransfer.files.length) show(event.dataTransfer.files[0]);
});
