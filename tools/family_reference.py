"""Another family's numpy tool as a module. Every family's tool is tools/<family>/reference.py, so
two of them cannot be imported by name side by side: each is loaded from its path under a name of
its own."""
import importlib.machinery
import json
import pathlib
import types

TOOLS = pathlib.Path(__file__).resolve().parent


def load(family):
    loader = importlib.machinery.SourceFileLoader(family + "_reference", str(TOOLS / family / "reference.py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


def make_command(argv, make):
    """Runs `reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]`, each model written by
    make(config, path); False when argv is another command."""
    if len(argv) < 4 or len(argv) % 2 != 0 or argv[1] != "make":
        return False
    for cfg, out in zip(argv[2::2], argv[3::2]):
        make(json.loads(pathlib.Path(cfg).read_text()), pathlib.Path(out))
    return True
