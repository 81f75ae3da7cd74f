// Capturing listeners on `scope` (a window, or a shadow root, which a window's
// listener cannot see into when it is closed, nor a form's submission reach
// out of, as its event is not composed): a link, area or form whose target is
// `_blank` or a name no context has (its own or the base element's) and whose
// address is a web one is aimed at `_top` while the click or submission is
// handled, and given its own target back afterwards. The engine then follows
// it with its own rules (the page may still cancel it; referrer policy, rel
// and method are kept). Downloads open no window and are left alone. A link
// or form already aimed, by listeners met earlier on the event's way, names
// `_top` and is left as it is.
//
// Shared by both scripts; `open` is the engine's window.open of the world.
const listen = EventTarget.prototype.addEventListener;
const watch = (scope, open) => {
  const baseTarget = doc => {
    const base = doc.querySelector('base[target]');
    return base ? base.getAttribute('target') : '';
  };
  const web = address => {
    try {
      const url = new URL(address);
      return url.protocol === 'http:' || url.protocol === 'https:';
    } catch (e) {
      return false;
    }
  };
  const aim = (element, attribute) => {
    const own = element.getAttribute(attribute);
    element.setAttribute(attribute, '_top');
    setTimeout(() => own === null ? element.removeAttribute(attribute) : element.setAttribute(attribute, own), 0);
  };
  const onClick = event => {
    const link = event.composedPath().find(n => n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement);
    if (!link || !link.hasAttribute('href') || link.hasAttribute('download')) return;
    const name = link.hasAttribute('target') ? link.getAttribute('target') : baseTarget(link.ownerDocument);
    if (web(link.href) && fresh(open, window, name)) aim(link, 'target');
  };
  const onSubmit = event => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    const submitter = event.submitter;
    const by = submitter && submitter.hasAttribute('formtarget') ? submitter : null;
    const name = by ? by.getAttribute('formtarget')
                    : form.hasAttribute('target') ? form.getAttribute('target') : baseTarget(form.ownerDocument);
    const action = submitter && submitter.hasAttribute('formaction') ? submitter.formAction : form.action;
    if (web(action) && fresh(open, window, name)) aim(by || form, by ? 'formtarget' : 'target');
  };
  Reflect.apply(listen, scope, ['click', onClick, true]);
  Reflect.apply(listen, scope, ['auxclick', onClick, true]);
  Reflect.apply(listen, scope, ['submit', onSubmit, true]);
};
