// A small W3C WebDriver client for WebKitWebDriver: sessions, elements, clicks, typing,
// scripts and screenshots. Errors carry the driver's message.

export class WebDriver {
  constructor(baseUrl) {
    this.baseUrl = baseUrl;
    this.sessionId = null;
  }

  async request(method, path, body) {
    const response = await fetch(`${this.baseUrl}${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new Error(`WebDriver ${method} ${path}: ${response.status} ${text}`);
    }
    if (!response.ok) {
      const value = reply.value ?? {};
      throw new Error(`WebDriver ${method} ${path}: ${value.error ?? response.status}: ${value.message ?? text}`);
    }
    return reply.value;
  }

  session(method, path, body) {
    return this.request(method, `/session/${this.sessionId}${path}`, body);
  }

  // Starts the program with `args`.
  async start(binary, args = []) {
    const value = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    this.sessionId = value.sessionId;
    return value;
  }

  async end() {
    if (this.sessionId === null) return;
    try {
      await this.session("DELETE", "");
    } finally {
      this.sessionId = null;
    }
  }

  click(element) {
    return this.session("POST", `/element/${element}/click`, {});
  }

  clear(element) {
    return this.session("POST", `/element/${element}/clear`, {});
  }

  type(element, text) {
    return this.session("POST", `/element/${element}/value`, { text });
  }

  // Runs `script` (a function body) in the page with JSON `args`.
  execute(script, args = []) {
    return this.session("POST", "/execute/sync", { script, args });
  }

  // The window's content as PNG bytes.
  async screenshot() {
    return Buffer.from(await this.session("GET", "/screenshot"), "base64");
  }
}
