// The URL parser against node's WHATWG URL: each text must be refused by both, or read by both with the
// same href, scheme, host and port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const cases = [
  // ordinary URLs and what a user pastes
  'http://example.com', 'https://a.b/c?d#e', 'http://127.0.0.1:1/mcp', '  http://127.0.0.1:1/mcp  ',
  'http://x.y/mcp\n', '\thttp://x.y/', 'HTTP://EXAMPLE.COM/A', 'HtTpS://Ex.Com:443/', 'http://ex.com:80/',
  'https://ex.com:80/', 'http://ex.com:0/', 'http://ex.com:65535/', 'http://ex.com:65536/', 'http://ex.com:/x',
  'http://ex.com:8o/', 'http://ex.com:-1/', 'http://ex.com:+1/', 'http://ex.com:00080/',
  // scheme and slashes
  'http:host', 'http:/host', 'http:///host', 'http:\\\\host\\a\\b', 'http://host\\a?b\\c#d\\e', 'https:\\/x/',
  'example.com/x', '/path', '//host/x', '1http://x', 'ht tp://x', 'a+b-c.d:x', 'mailto:a@b', 'foo:bar baz',
  'localhost:3000', 'javascript:alert(1)', 'vscode://extension/run?x', 'data:text/plain,hi', '', '   ', 'http://',
  'http:', 'https:', 'http://?x', 'http://#x', 'http:///', 'http://exa\tmple.com', 'http://exa\nmple.com',
  // userinfo
  'http://user:pw@host/', 'http://user@host:8080/', 'http://:@host/', 'http://a@b@host/', 'http://user@',
  'http://@host/', 'http://us er:p w@host/', 'http://127.0.0.1@evil.example/', 'http://evil.example@127.0.0.1/',
  // hosts that only look like loopback
  'http://127.0.0.1.evil.example/', 'http://127.0.0.1.evil.example:8080/authorize', 'http://127.0.0.1./',
  'http://localhost./', 'http://localhost.evil.com/', 'http://LOCALHOST/', 'http://127.1/', 'http://0x7f.1/',
  'http://0177.0.0.1/', 'http://2130706433/', 'http://0x7f000001/', 'http://127.0.0.01/', 'http://127.000.000.001/',
  'http://%31%32%37.0.0.1/', 'http://127.0.0.1%2eevil.example/', 'http://127%2e0.0.1/', 'http://127.0.0.1%00/',
  'http://127.0.0.1%/', 'http://0x/', 'http://0x.0x.0/', 'http://1.2.3.4.5/', 'http://1.2.3.256/',
  'http://1.2.3.255/', 'http://999999999999/', 'http://4294967295/', 'http://4294967296/', 'http://1.2.3.09/',
  'http://1.2.3.08x/', 'http://1.2.3.x/', 'http://foo.09/', 'http://09.foo/', 'http://1.2.3.4../',
  // IPv6
  'http://[::1]/', 'http://[::1]:8080/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[::ffff:127.0.0.1]/',
  'http://[::127.0.0.1]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1::2::3]/',
  'http://[::1', 'http://[::1]x/', 'http://[::1%25eth0]/', 'http://[1:0:0:2::3:0]/', 'http://[0:0:1:0:0:1:0:0]/',
  'http://[::]/', 'http://[FFFF::]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/', 'http://[::01.2.3.4]/',
  'http://[:1]/', 'http://[1:]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  // percent-encoding, spaces and characters a host cannot hold
  'http://a%20b/', 'http://ex ample.com', 'http://a<b/', 'http://a^b/', 'http://a|b/', 'http://a%41b/',
  'http://%zz/', 'http://a%/', 'http://ex%ff.com', 'http://a%C3%A4.com/', 'http://h/p a?q a#f a',
  'http://h/%zz/a b"c<d>e`f{g}h', 'http://h/?\'x\'', 'foo://h/?\'x\'', 'http://h/a/./b/../c/%2e%2E/d',
  'http://h/a/..', 'http://h/a/.', 'http://h/.%2e/x', 'http://h/\u00e9?\u00e9#\u00e9',
  // IDNA
  'http://b\u00fccher.de/', 'http://B\u00dcCHER.de/', 'http://xn--bcher-kva.de/', 'http://XN--BCHER-KVA.DE/',
  'http://xn--/', 'http://xn--zz/', 'http://fa\u00df.de/', 'http://\uff11\uff12\uff17.\uff10.\uff10.\uff11/',
  'http://ex\u3002com/', 'http://a\u3000b/', 'http://a\u00a0b/', 'http://ex\u00e4.com./', 'http://a..b/',
  'http://.a/', 'http://\uff21\uff22.com/', 'http://a\u200bb/', 'http://\u2615.example/', 'http://-\u00fc.example/',
  'http://xn--ls8h.example/', 'http://\u2603.net/', 'http://-x.example/', 'http://x-.example/', 'http://ab--c.example/',
  'http://\u00fc-.example/', 'http://ab--\u00fc.example/', 'http://\u24b6.example/', 'http://xn--53h.example/',
  'http://a\u200db/', 'http://\u00e0\u0308.example/',
  // file
  'file:///etc/x', 'file://C:/x', 'file:///C|/x', 'file:C:/x', 'file://localhost/x', 'file://host:80/x',
  'file://host/x', 'file:x', 'file:', 'file:/x/../../y', 'file://C:/../x',
  // other schemes
  'foo://%41/', 'foo://h st/', 'foo://:80/', 'foo://host:99/', 'foo://[::1]/', 'foo:///x', 'foo:/.//x',
  'foo://h\u00e9/', 'ws://h:80/', 'wss://h:443/', 'ftp://h:21/', 'foo://a@/',
];

// Texts that node 20 reads otherwise, with our own reading: an href, or null where we refuse the text.
// Examples of the kinds the README names; these must hold whatever node does.
const ours = new Map([
  // a label of Arabic-Indic digits alone fails ICU's bidi check
  ['http://\u0663/', null],
  // node 20 is behind the current URL Standard on these
  ['http://1.\u05d0/', null],  // a right-to-left label beside a label that may not stand with it
  ['http://xn--tda-/', null],  // an xn-- label that does not decode to a valid name
  ['http://\u1dfaa/', null],  // a label that starts with a combining mark of Unicode 14
  ['http://\u0cf3a/', null],  // and of Unicode 15
  ['http://h/a^b', 'http://h/a%5Eb'],
  ['foo://h/..', 'foo://h/'],
  // our own limits: ICU's longest label, and the length bound
  [`http://${'\u00fc'.repeat(1001)}/`, null],
  [`http://h/${'a'.repeat(64 * 1024)}`, null],
]);
cases.push(...ours.keys());

function node(text) {
  try {
    const u = new URL(text);
    return { href: u.href, protocol: u.protocol, host: u.hostname, port: u.port };
  } catch {
    return null;
  }
}

const same = (r) => JSON.stringify(r && [r.href, r.protocol, r.host, r.port]);

test('the parser reads each text as node does', () => {
  const read = JSON.parse(execFileSync(process.env.CV_URL_PARSE, { input: JSON.stringify(cases) }).toString());
  assert.equal(read.length, cases.length);
  const differences = [];
  cases.forEach((text, i) => {
    const mine = read[i];
    if (ours.has(text)) {
      if ((mine && mine.href) !== ours.get(text))
        differences.push(`${JSON.stringify(text).slice(0, 80)}: ours ${JSON.stringify(mine)}, expected ${ours.get(text)}`);
      return;
    }
    const theirs = node(text);
    if (same(mine) !== same(theirs))
      differences.push(`${JSON.stringify(text)}: ours ${JSON.stringify(mine)}, node ${JSON.stringify(theirs)}`);
  });
  assert.deepEqual(differences, []);
});
