import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import { App } from "./App";
import { initBridge } from "./ipc/bridge";
import "./styles/app.css";

// The web view's own context menu is not part of this application.
document.addEventListener("contextmenu", (e) => e.preventDefault());

void initBridge().finally(() => {
  createRoot(document.getElementById("root")!).render(
    <BrowserRouter>
      <App />
    </BrowserRouter>,
  );
});
