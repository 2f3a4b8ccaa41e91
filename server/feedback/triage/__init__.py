"""Crash triage: a report's signature, its machine's runtime families, windows and trends,
the chart and the exports. Plain functions over plain data; nothing here touches storage or
the web (README.md beside this file)."""
