// Regenerates url_cases.inc from node's WHATWG URL implementation: node url_cases.mjs > url_cases.inc
const inputs = [
  "kestrelon-app://localhost", "kestrelon-app://localhost/", "kestrelon-app://localhost/index.html?x=1#top",
  "KESTRELON-APP://localhost/a", "kestrelon-app://LOCALHOST/", "kestrelon-app://localhost:80/",
  "kestrelon-app://localhost.evil/", "kestrelon-app://user@localhost/", "kestrelon-app:localhost",
  "kestrelon-app:///localhost", "kestrelon-app://localhost%2eevil/", "kestrelon-app://evil/localhost",
  "http://localhost/", "http://localhost:1420/", "https://app.evil.test/", "http://localhost.evil/",
  "https://LocalHost./a", "http://ipc.localhost:9999/x", "HTTP://EXAMPLE.COM:80/a/../b/./c",
  "https://example.com:443/", "https://example.com:0443/", "https://example.com:65536/", "http://a:b@c:1/",
  "http://@host/", "http://user@/x", "http://:@h/", "http://h:/", "http://a b/", "http://a%20b/", "http://a%zzb/",
  "http://0x7f.1/", "http://127.1/", "http://1.2.3.4.5/", "http://256.0.0.1/", "http://4294967295/",
  "http://4294967296/", "http://0177.0.0.1/", "http://1.2.3.09/", "http://[::1]/", "http://[::1]:8080/x",
  "http://[1:0:0:2::3:0]/", "http://[0:0:0:0:0:0:0:0]/", "http://[::ffff:1.2.3.4]/", "http://[1::2::3]/",
  "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1/", "http://exÄmple.com/", "http://münchen.de/", "http://Ü/",
  "http://a/%2e%2E/b", "http://a/b/%2e/c", "http://a/b/../../../c", "http://a/b/..", "http://a/b/.",
  "http://a\\b\\c", "http://a/?q=a b'c#f g`h", "foo://h/?q=a b'c", "http://a/x#a<b>", "http://a/é?é#é",
  "http://a/{x}|y`z\"", "http://a/%41%zz%", "  http://a/\t\nb  ", "http://exa\tmple.com/",
  "https://user:p@ss@host/", "https://u:p:q@host/", "http://host/path;p?q", "http:/host/x", "http:host/x",
  "https:////host/x", "file:///etc/passwd", "file://localhost/etc", "file://host/share", "file:///C|/x",
  "file:c:/x", "file:///a/../../b", "FILE:///A", "webcal://Example.com/cal.ics", "webcal://example.com:8443/a b",
  "kestrelon://connect?code=abc&state=xyz", "kestrelon://settings/account", "kestrelon://payment-complete",
  "mailto:someone@example.com", "mailto:A B", "tel:+1-555", "data:text/html,<script>x</script>",
  "data:,a b ?x", "blob:https://a.com/uuid", "blob:kestrelon-app://localhost/uuid", "blob:null/x",
  "about:blank", "about:srcdoc", "javascript:alert(1)//http://x", "sc: x", "sc://h:1/p", "sc://h:99999/",
  "sc://[::1]/", "sc://a b/", "sc://a%20b/", "sc://ü/", "sc:/x/../y", "sc://x/.//y", "a+b.c-d:x", "1http://x",
  "", "   ", "http://", "https://", "http:///", "noscheme", "//host/x", "/relative", "http://a/\u0001b",
  "http://xn--nxasmq6b.com/", "http://%41.com/", "http://a.b.c./", "http://a..b/", "ws://h:80/", "wss://h:443/",
  "ftp://h:21/", "http://h:08/", "http://[::1]x/", "http://a^b/", "sc://a^b/", "http://a|b/", "http://a%00b/",
];
const lit = (s) => '"' + [...Buffer.from(s, "utf8")].map((b) => {
  if (b === 0x22) return '\\"';
  if (b === 0x5c) return "\\\\";
  if (b >= 0x20 && b < 0x7f && b !== 0x3f) return String.fromCharCode(b);
  return "\\" + b.toString(8).padStart(3, "0");
}).join("") + '"';
for (const input of inputs) {
  let u;
  try { u = new URL(input); } catch { console.log(`{${lit(input)}, false, "", "", "", ""},`); continue; }
  const special = ["http:", "https:", "ws:", "wss:", "ftp:", "file:", "blob:"].includes(u.protocol);
  // node gives non-special schemes an opaque origin; ours differs there, so only special ones are compared.
  const origin = special ? u.origin : "?";
  console.log(`{${lit(input)}, true, ${lit(u.href)}, ${lit(origin)}, ${lit(u.host)}, ${lit(u.pathname)}},`);
}
