// Serves ui/dist like the program does: files by path, every other path answered with
// /index.html. With `demo` the page gets the stand-in host object first.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = { ".html": "text/html", ".js": "application/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".jpg": "image/jpeg", ".mp4": "video/mp4", ".ttf": "font/ttf" };

export function serveDist(dist, demoHostFile) {
  return new Promise((resolve) => {
    const server = createServer(async (req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
      try {
        if (path === "/__demo-host.js" && demoHostFile) {
          res.writeHead(200, { "content-type": TYPES[".js"] });
          res.end(await readFile(demoHostFile));
          return;
        }
        let file = join(dist, path);
        let body;
        try {
          if (path === "/" || !extname(path)) throw new Error("route");
          body = await readFile(file);
        } catch {
          file = join(dist, "index.html");
          body = await readFile(file);
        }
        if (file.endsWith("index.html") && demoHostFile) {
          body = Buffer.from(body.toString("utf8").replace("<head>", '<head><script src="/__demo-host.js"></script>'));
        }
        res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
        res.end(body);
      } catch (e) {
        res.writeHead(500);
        res.end(String(e));
      }
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}
