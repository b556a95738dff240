// SPDX-License-Identifier: MIT
// The page: a chosen or dropped file goes to a Worker (worker.js), which
// compresses it, or restores it when its name ends in .k, a piece at a time
// with progress; the result is offered as a download, and beside it what
// tells whether kestro suits the data: the byte histogram, the order-0
// entropy and the size it implies, kestro's size, and gzip's through the
// browser's own CompressionStream.

const $ = (id) => document.getElementById(id);
const worker = new Worker(new URL("worker.js", import.meta.url), { type: "module" });
let url = null;

function show(file) {
  $("error").hidden = true;
  $("result").hidden = true;
  $("busy").hidden = false;
  $("progress").value = 0;
  const restoring = file.name.endsWith(".k");
  $("doing").textContent = `${restoring ? "restoring" : "compressing"} ${file.name}`;
  file.arrayBuffer().then((buffer) => worker.postMessage({ name: file.name, restoring, buffer }, [buffer]));
}

worker.onmessage = async ({ data: message }) => {
  if (message.progress !== undefined) {
    $("progress").value = message.progress;
    return;
  }
  $("busy").hidden = true;
  if (message.error) {
    $("error").textContent = message.error;
    $("error").hidden = false;
    return;
  }
  const { name, result, original, packedSize, histogram } = message;
  if (url) URL.revokeObjectURL(url);
  url = URL.createObjectURL(new Blob([result]));
  const link = $("download");
  link.href = url;
  link.download = name;
  link.textContent = `Download ${name}`;
  $("made").textContent = `(${result.byteLength.toLocaleString()} bytes)`;
  await describe(original, packedSize, histogram);
  $("result").hidden = false;
};

async function gzipSize(bytes) {
  if (typeof CompressionStream !== "function") return null;
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream("gzip"));
  return (await new Response(stream).arrayBuffer()).byteLength;
}

async function describe(original, packedSize, histogram) {
  const n = original.byteLength;
  let entropy = 0;
  for (const count of histogram) if (count) entropy -= (count / n) * Math.log2(count / n);
  const implied = Math.ceil((entropy * n) / 8) + 8;
  const ratio = (size) => (size ? (n / size).toFixed(3) : "");
  $("size").textContent = n.toLocaleString();
  $("entropy").textContent = entropy.toFixed(3);
  $("implied").textContent = implied.toLocaleString();
  $("impliedRatio").textContent = ratio(implied);
  $("kestroSize").textContent = packedSize.toLocaleString();
  $("kestroRatio").textContent = ratio(packedSize);
  const gzip = await gzipSize(original);
  $("gzipSize").textContent = gzip === null ? "not in this browser" : gzip.toLocaleString();
  $("gzipRatio").textContent = gzip === null ? "" : ratio(gzip);
  $("verdict").textContent =
    gzip === null ? "" : packedSize <= gzip
      ? "kestro suits these bytes: it is smaller than gzip, and within a little of the order-0 entropy."
      : "These bytes have structure beyond their distribution (repeated strings): a dictionary coder such as gzip does better.";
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
