"""On-disk runtime layout, records, locks and process helpers."""
