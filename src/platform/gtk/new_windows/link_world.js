// In a world of its own, where page scripts can neither see nor change it
// (nor its window.open): the links and forms of the frame's document, and
// of the open shadow roots in it, are aimed as aim.js says.
watch(window, window.open);
// A form's submission does not leave its shadow root: each open root is
// watched from the first time a user reaches into it (a press, a key, a
// focus), before anything in it can be submitted by the user. The closed
// ones the page's scripts make are watched from the page's world.
const watched = new WeakSet();
const reached = event => {
  for (const node of event.composedPath()) {
    if (node instanceof ShadowRoot && !watched.has(node)) {
      watched.add(node);
      watch(node, window.open);
    }
  }
};
for (const type of ['pointerdown', 'mousedown', 'touchstart', 'keydown', 'focusin', 'click', 'auxclick'])
  addEventListener(type, reached, true);

// A link in a closed shadow root made by the page's markup is out of reach of
// both worlds. The top document's own click that meets no link here is told
// to the helper, which loads the address of the link under the pointer (the
// engine finds it in any root) in the browser when the engine's request that
// follows asks for that very address. What a frame clicks never reaches the
// top document's listeners, and the top may always load its own link.
if (window === window.top) {
  const linkless = event => event.isTrusted &&
      !event.composedPath().some(n => n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement);
  const tell = event => {
    try {
      if (linkless(event)) window.webkit.messageHandlers.vorqTopClick.postMessage('');
    } catch (e) {}
  };
  addEventListener('click', tell, true);
  addEventListener('auxclick', tell, true);
}
