// Reads a JSON array of inputs on standard input, parses each with node's WHATWG URL parser and writes one JSON
// array of results: {ok: false} for a failure, else the URL's parts as the differential compares them.
const chunks = [];
process.stdin.on("data", (chunk) => chunks.push(chunk));
process.stdin.on("end", () => {
  const inputs = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const results = inputs.map((input) => {
    let url;
    try {
      url = new URL(input);
    } catch {
      return { ok: false };
    }
    const { href, protocol, host, port, pathname, search, hash } = url;
    return { ok: true, href, protocol, host, port, pathname, search, hash };
  });
  process.stdout.write(JSON.stringify(results));
});
