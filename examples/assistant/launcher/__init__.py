"""The sample assistant's desktop host and its local web service."""
