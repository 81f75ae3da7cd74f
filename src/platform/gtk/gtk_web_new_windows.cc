#include "platform/gtk/gtk_web_new_windows.h"

#include <string>

namespace vorq::platform::gtk {
namespace {

// Why a navigation of the top and not a new window loaded in the browser:
// the engine lets a frame navigate the top only as browsers do (the top
// document itself and frames of its origin always; a frame of another origin
// once the user has pressed in that frame, or to an address of the top's own
// site; a sandboxed frame only with allow-top-navigation, or
// allow-top-navigation-by-user-activation and a press), and it judges the
// document that navigates, whatever its Referer, however deep it is nested
// and whatever the frame showed before. The scripts give a page no power it
// lacks: any frame may ask for `_top` itself. A page that goes around them
// (document.open with three arguments, say, or a frame the scripts have not
// reached yet) reaches the engine's new-window request, which the helper
// refuses.
//
// Whether no browsing context the frame could reach has the name `name`, as
// the engine itself looks it up: asked to open nothing into a name, it hands
// back the context of that name unchanged (an empty address navigates
// nothing) or, where there is none, asks for a new window, which the helper
// refuses, and hands back nothing (beyond the few requests that may wait) or
// that window, made during the call. A window of another origin, or a frame,
// was there before. What this says only chooses between the engine's own
// request and one for `_top`, both of which the frame may make itself, so a
// page that misleads it gains nothing.
constexpr const char* kMissingFunction = R"js(
  const missing = (open, self, name) => {
    const asked = performance.timeOrigin + performance.now();
    const found = Reflect.apply(open, self, ['', name]);
    if (!found) return true;
    let made = false;
    try {
      made = found.top === found && found.performance.timeOrigin >= asked;
    } catch (e) {}
    // Closed at once, so that it never stands beside the page as the opened
    // window of one of its frames.
    if (made) found.close();
    return made;
  };
  // The names of contexts that always exist, and _blank's of none.
  const kept = new Set(['', '_self', '_parent', '_top']);
  const fresh = (open, self, name) => name.toLowerCase() === '_blank' ||
                                      !kept.has(name.toLowerCase()) && missing(open, self, name);
)js";

// In the page's own world, as window.open is the page's: a request for a
// window without a size, for `_blank` or a name no context has, of a web
// address, is made for `_top`. A proxy, so that the function keeps its name
// and length. Sized requests, existing contexts, an empty address (a blank
// window) and other schemes go to the engine unchanged. form.submit() fires
// no submit event for the isolated world to see, so it is aimed here too.
constexpr const char* kOpenScript = R"js(
  const open = window.open;
  if (typeof open !== 'function') return;
  const apply = Reflect.apply, Address = URL, text = String;
  const sizes = new Set(['width', 'height', 'innerwidth', 'innerheight']);
  const separator = c => ' \t\n\f\r=,'.includes(c);
  // Whether the features name a size, read as the engine tokenizes them.
  const sized = features => {
    const s = features.toLowerCase();
    let i = 0;
    while (i < s.length) {
      let name = '', value = '';
      while (i < s.length && separator(s[i])) i++;
      while (i < s.length && !separator(s[i])) name += s[i++];
      while (i < s.length && ' \t\n\f\r='.includes(s[i])) i++;
      while (i < s.length && !separator(s[i])) value += s[i++];
      if (sizes.has(name) && parseInt(value, 10) > 0) return true;
    }
    return false;
  };
  const aimed = new Proxy(open, {
    apply(engine, self, args) {
      try {
        const target = args[1] === undefined || text(args[1]) === '' ? '_blank' : text(args[1]);
        const features = args[2] === undefined ? '' : text(args[2]);
        const url = args[0] === undefined ? '' : text(args[0]);
        if (url !== '' && !sized(features)) {
          const address = new Address(url, document.baseURI);
          if ((address.protocol === 'http:' || address.protocol === 'https:') && fresh(engine, self, target))
            return apply(engine, self, [address.href, '_top', features]);
        }
      } catch (e) {}
      return apply(engine, self, args);
    },
  });
  Object.defineProperty(window, 'open', {value: aimed, writable: true, enumerable: true, configurable: true});

  const Form = HTMLFormElement.prototype, submit = Form.submit;
  const attribute = Reflect.getOwnPropertyDescriptor(Form, 'action').get;
  const get = Element.prototype.getAttribute, has = Element.prototype.hasAttribute;
  const set = Element.prototype.setAttribute, remove = Element.prototype.removeAttribute;
  const query = Document.prototype.querySelector, owner = Reflect.getOwnPropertyDescriptor(Node.prototype,
                                                                                             'ownerDocument').get;
  const aimedSubmit = new Proxy(submit, {
    apply(engine, form, args) {
      let own;
      try {
        const base = apply(query, apply(owner, form, []), ['base[target]']);
        const name = apply(has, form, ['target']) ? apply(get, form, ['target'])
                                                  : base ? apply(get, base, ['target']) : '';
        const address = new Address(apply(attribute, form, []));
        if ((address.protocol === 'http:' || address.protocol === 'https:') && name !== '' && fresh(open, window, name)) {
          own = apply(get, form, ['target']);
          apply(set, form, ['target', '_top']);
        }
      } catch (e) {}
      try {
        return apply(engine, form, args);
      } finally {
        if (own !== undefined) own === null ? apply(remove, form, ['target']) : apply(set, form, ['target', own]);
      }
    },
  });
  Object.defineProperty(Form, 'submit', {value: aimedSubmit, writable: true, enumerable: true, configurable: true});
)js";

// In a world of its own, where page scripts can neither see nor change it
// (nor its window.open): a link, area or form whose target is `_blank` or a
// name no context has (its own or the base element's) and whose address is a
// web one is aimed at `_top` while the click or submission is handled, and
// given its own target back afterwards. The engine then follows it with its
// own rules (the page may still cancel it; referrer policy, rel and method
// are kept). Downloads open no window and are left alone.
constexpr const char* kLinkScript = R"js(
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
    if (web(link.href) && fresh(window.open, window, name)) aim(link, 'target');
  };
  addEventListener('click', onClick, true);
  addEventListener('auxclick', onClick, true);
  addEventListener('submit', event => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    const submitter = event.submitter;
    const by = submitter && submitter.hasAttribute('formtarget') ? submitter : null;
    const name = by ? by.getAttribute('formtarget')
                    : form.hasAttribute('target') ? form.getAttribute('target') : baseTarget(form.ownerDocument);
    const action = submitter && submitter.hasAttribute('formaction') ? submitter.formAction : form.action;
    if (web(action) && fresh(window.open, window, name)) aim(by || form, by ? 'formtarget' : 'target');
  }, true);
)js";

constexpr const char* kLinkWorld = "vorq-new-windows";

}  // namespace

WebKitUserContentManager* new_window_scripts() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string open_script = std::string("(() => {") + kMissingFunction + kOpenScript + "})();";
  const std::string link_script = std::string("(() => {") + kMissingFunction + kLinkScript + "})();";
  g_autoptr(WebKitUserScript) open =
      webkit_user_script_new(open_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  g_autoptr(WebKitUserScript) links =
      webkit_user_script_new_for_world(link_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLinkWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, open);
  webkit_user_content_manager_add_script(content, links);
  return content;
}

}  // namespace vorq::platform::gtk
