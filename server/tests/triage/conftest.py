import sys
from pathlib import Path

# The triage modules are plain functions: their tests import them straight from server/.
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
