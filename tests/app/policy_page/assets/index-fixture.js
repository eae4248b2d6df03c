window.moduleRan = true;
window.events = [];
window.__kavriEvent = (name, payload) => {
  window.events.push([name, payload]);
};
