// Preload (node --require) for servers that listen on every interface, such as server-everything: binds
// them to 127.0.0.1 instead and prints "LISTENING <port>" on stdout once they listen, so tests can use
// port 0 and stay on loopback. LOOPBACK_PORT overrides the port of a server that does not read one.
const net = require("node:net");
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === "number" || (typeof args[0] === "string" && /^\d+$/.test(args[0]))) {
    // LOOPBACK_PORT replaces a port the server hard-codes (0: any free one).
    const port = process.env.LOOPBACK_PORT !== undefined ? Number(process.env.LOOPBACK_PORT) : Number(args[0]);
    const rest = args.slice(1).filter((a) => typeof a === "function");
    this.once("listening", () => process.stdout.write(`LISTENING ${this.address().port}\n`));
    return listen.call(this, port, "127.0.0.1", ...rest);
  }
  return listen.apply(this, args);
};
