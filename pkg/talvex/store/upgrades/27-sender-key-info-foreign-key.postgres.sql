-- v26 -> v27 (compatible with v13+): Add device foreign keys to sender key info and groups
DELETE FROM talvex_outbound_sender_key_info WHERE account_id NOT IN (SELECT aci_uuid FROM talvex_device);
ALTER TABLE talvex_outbound_sender_key_info ADD CONSTRAINT talvex_outbound_sender_key_info_device_fkey
	FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE;
DELETE FROM talvex_groups WHERE account_id NOT IN (SELECT aci_uuid FROM talvex_device);
ALTER TABLE talvex_groups ADD CONSTRAINT talvex_groups_device_fkey
	FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE;
