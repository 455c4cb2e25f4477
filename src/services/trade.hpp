#pragma once
// The trade module holds the place of order operations and implements none of them: the
// system places no orders. It defines nothing and includes nothing. The order operations it
// names:
//
// place_order
//
// cancel_order
//
// modify_order
//
// liquidate_position
//
// place_trailing_stop
//
