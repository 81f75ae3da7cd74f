"""The generators' one way of writing what they make: the text goes to a
file beside the target, which then replaces it in one step, so a build
stopped part way never leaves a half-written source for the next build to
take as finished."""
import os


def replace_file(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
